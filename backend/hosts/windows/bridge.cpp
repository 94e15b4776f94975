#include "hosts/windows/bridge.h"

#include <span>
#include <utility>

#include "common/json.h"
#include "platform/windows/assets.h"
#include "platform/windows/com.h"
#include "platform/windows/ui_thread.h"
#include "platform/windows/wide.h"
#include "platform/windows/window.h"

namespace lumen::hosts::windows {

using namespace platform::windows;

namespace {

std::vector<std::string> dropped_paths(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  std::vector<std::string> paths;
  ComPtr<wv2::ICoreWebView2WebMessageReceivedEventArgs2> args2;
  args->QueryInterface(wv2::kIID_WebMessageReceivedEventArgs2, reinterpret_cast<void**>(args2.put()));
  if (!args2) return paths;
  ComPtr<wv2::ICoreWebView2ObjectCollectionView> objects;
  if (FAILED(args2->get_AdditionalObjects(objects.put())) || !objects) return paths;
  UINT32 count = 0;
  objects->get_Count(&count);
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<IUnknown> object;
    if (FAILED(objects->GetValueAtIndex(i, object.put())) || !object) continue;
    auto file = object.query<wv2::ICoreWebView2File>(wv2::kIID_File);
    CoString path;
    if (file && SUCCEEDED(file->get_Path(path.put()))) paths.push_back(narrow(path.view()));
  }
  return paths;
}

}  // namespace

Bridge::Bridge(kernel::Backend& backend)
    : backend_(backend),
      core_(backend, narrow(kAppOrigin),
            BridgeCore::Glue{
                .run_on_event_loop = [](std::function<void()> work) { run_on_ui(std::move(work)); },
                .focus =
                    [this] {
                      if (focus_window_) focus_window_();
                    },
                .saved =
                    [this] {
                      if (auto done = std::move(flush_done_)) {
                        flush_done_ = nullptr;
                        done();
                      }
                    },
                // The page sees drags itself; a drop is told once the files are recorded.
                .drag = [this](std::string_view type) { post(drag_message(type)); },
            }) {}

void Bridge::attach(wv2::ICoreWebView2* view, std::function<void()> focus_window) {
  view_ = view;
  focus_window_ = std::move(focus_window);
}

// Only the page of our own origin hears the backend.
bool Bridge::page_is_ours() const {
  CoString source;
  return view_ != nullptr && SUCCEEDED(view_->get_Source(source.put())) &&
         core_.from_app(narrow(source.view()));
}

void Bridge::post(const std::string& json) {
  if (page_is_ours()) view_->PostWebMessageAsJson(widen(json).c_str());
}

void Bridge::on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString source;
  if (FAILED(args->get_Source(source.put()))) return;
  // A message that is not text is no call of bridge.js's, and holds no id to answer.
  CoString text;
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) return;
  Incoming message{narrow(text.view()), narrow(source.view()), [args] { return dropped_paths(args); }};
  // WebView2 may be called only on its UI thread: the core answers there.
  auto send = [this](Answer answer) {
    if (answer.parts) {
      for (const AnswerPart& part : answer.parts->parts) post(part_message(answer.id_json, part));
    }
    post(answer_message(answer.id_json, answer.reply));
  };
  core_.receive(std::move(message), ReplyTo{std::move(send), TakesParts::Arrays});
}

namespace {

std::string joined(std::span<const std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

void Bridge::history_from_resource(wv2::ICoreWebView2Environment* environment,
                                   wv2::ICoreWebView2WebResourceRequestedEventArgs* args,
                                   std::string_view path) {
  auto refuse = [&](std::string_view sentence) {
    respond(environment, args, 400, L"Bad Request", "text/plain; charset=utf-8", sentence);
  };
  // The history is the student's: only the page of our own origin reads it, as only it may call.
  if (!page_is_ours()) return refuse(kForeignCaller);
  if (path != kHistoryPath) {
    auto body = std::exchange(history_rest_, nullptr);
    if (body == nullptr) return refuse(kHistoryRestGone);
    return respond(environment, args, 200, L"OK", "application/json", joined(body->rest_pieces()));
  }
  auto call = kernel::parse_call(R"({"id":0,"cmd":"load_state","args":{}})");
  if (!call) return refuse(call.error().second);
  kernel::Reply reply = std::unexpected(std::string());
  backend_.dispatch_on_worker(*call,
                              [&](const kernel::Call&, kernel::Reply done) { reply = std::move(done); });
  if (!reply) return refuse(reply.error());
  std::shared_ptr<const HistoryBody> body = history_body(std::move(*reply));
  history_rest_ = body->rest_pieces().empty() ? nullptr : body;
  respond(environment, args, 200, L"OK", "application/json", joined(body->head_pieces()));
}

void Bridge::flush_page(std::function<void()> done) {
  if (!page_is_ours()) {
    done();
    return;
  }
  // bridge.js answers with the "saved" message once the page's saves are on disk.
  flush_done_ = std::move(done);
  view_->PostWebMessageAsJson(widen(kQuitMessage).c_str());
}

void Bridge::emit(std::string_view name, std::string payload_json) {
  run_on_ui([this, text = event_message(name, payload_json)] { post(text); });
}

}  // namespace lumen::hosts::windows
