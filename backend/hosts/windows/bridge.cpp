#include "hosts/windows/bridge.h"

#include "common/json.h"
#include "platform/windows/com.h"
#include "platform/windows/ui_thread.h"
#include "platform/windows/wide.h"
#include "platform/windows/window.h"

namespace lumen::hosts::windows {

using namespace platform::windows;

namespace {

// bridge.js starts every call with its id and every host message with "host"; nothing else is accepted.
constexpr std::string_view kCallPrefix = R"({"id":)";
constexpr std::string_view kFocusMessage = R"({"host":"focus"})";
constexpr std::string_view kDropMessage = R"({"host":"drop"})";
constexpr std::string_view kSavedMessage = R"({"host":"saved"})";

// Answers above this size reach the page in parts of about kAnswerPiece bytes (see post_in_parts).
constexpr size_t kLargeAnswer = size_t{1} << 20;
constexpr size_t kAnswerPiece = size_t{2} << 20;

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

std::string reply_message(const std::string& id_json, const kernel::Reply& reply) {
  if (reply) return R"({"id":)" + id_json + R"(,"ok":)" + *reply + "}";
  return R"({"id":)" + id_json + R"(,"error":)" + common::quote(reply.error()) + "}";
}

std::string event_message(std::string_view name, const std::string& payload_json) {
  return R"({"event":)" + common::quote(std::string(name)) + R"(,"payload":)" + payload_json + "}";
}

void Bridge::attach(wv2::ICoreWebView2* view, std::function<void()> focus_window) {
  view_ = view;
  focus_window_ = std::move(focus_window);
}

void Bridge::post(const std::string& json) {
  if (view_ == nullptr) return;
  // Only the page of our own origin hears the backend.
  CoString source;
  if (FAILED(view_->get_Source(source.put())) || !is_app_address(source.view())) return;
  view_->PostWebMessageAsJson(widen(json).c_str());
}

void Bridge::on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString source;
  if (FAILED(args->get_Source(source.put())) || !is_app_address(source.view())) return;
  CoString text;
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) return;
  std::string message = narrow(text.view());
  if (message == kFocusMessage) {
    if (focus_window_) focus_window_();
    return;
  }
  if (message == kDropMessage) {
    if (on_drop) on_drop(dropped_paths(args));
    post(R"({"drag":"drop"})");
    return;
  }
  if (message == kSavedMessage) {
    if (auto done = std::move(flush_done_)) {
      flush_done_ = nullptr;
      done();
    }
    return;
  }
  // A call that reuses the pieces of the one before it is rebuilt first; its own pieces are kept once it
  // succeeded.
  auto kept = std::make_shared<std::optional<hosts::ReusedPieces::Kept>>();
  if (hosts::ReusedPieces::is_reusing(message)) {
    auto rebuilt = reused_.rebuild(message);
    if (!rebuilt) {
      // The header holds the id; without one nobody waits for the answer.
      const size_t at = message.find(R"("id":)");
      const size_t end = at == std::string::npos ? at : message.find_first_not_of("0123456789", at + 5);
      if (end != std::string::npos && end > at + 5) {
        post(reply_message(message.substr(at + 5, end - at - 5), std::unexpected(rebuilt.error())));
      }
      return;
    }
    message = std::move(rebuilt->call_text);
    *kept = std::move(rebuilt->kept);
  } else if (message.compare(0, kCallPrefix.size(), kCallPrefix) != 0) {
    return;
  }
  auto call = kernel::parse_call(std::move(message));
  if (!call) {
    // Without an id nobody waits for the answer; bridge.js always sends one.
    if (!call.error().first.empty())
      post(reply_message(call.error().first, std::unexpected(call.error().second)));
    return;
  }
  // Event-loop commands answer right here; tasks answer from their worker, so the reply goes back through the
  // UI thread (the web view is touched only there).
  backend_.dispatch(std::move(*call), [this, kept](const kernel::Call& done, kernel::Reply result) {
    if (*kept) reused_.answered(std::move(**kept), result.has_value());
    if (result && result->size() > kLargeAnswer) {
      run_on_ui([this, id_json = done.id_json, text = std::move(*result)] { post_in_parts(id_json, text); });
      return;
    }
    run_on_ui([this, text = reply_message(done.id_json, result)] { post(text); });
  });
}

// A long history goes as its frame (the conversations array emptied), then its conversations in groups, one
// message each: the page reads each message on its own, so no step holds it for the whole history. The reply
// that follows says the parts are complete.
void Bridge::post_in_parts(const std::string& id_json, const std::string& text) {
  auto split = hosts::split_array_member(text, "conversations");
  if (!split || split->elements.empty()) {
    post(reply_message(id_json, kernel::Reply(text)));
    return;
  }
  post(R"({"id":)" + id_json + R"(,"frame":)" + split->frame + R"(,"key":"conversations"})");
  for (size_t next = 0; next < split->elements.size();) {
    std::string group = R"({"id":)" + id_json + R"(,"elements":[)";
    size_t bytes = 0;
    do {
      if (bytes > 0) group += ',';
      group.append(split->elements[next]);
      bytes += split->elements[next].size() + 1;
      ++next;
    } while (next < split->elements.size() && bytes + split->elements[next].size() < kAnswerPiece);
    post(group + "]}");
  }
  post(reply_message(id_json, kernel::Reply(R"({"lumenPieces":)" + id_json + "}")));
}

void Bridge::flush_page(std::function<void()> done) {
  CoString source;
  if (view_ == nullptr || FAILED(view_->get_Source(source.put())) || !is_app_address(source.view())) {
    done();
    return;
  }
  // bridge.js answers with the "saved" message once the page's saves are on disk.
  flush_done_ = std::move(done);
  view_->PostWebMessageAsJson(LR"({"host":"quit"})");
}

void Bridge::emit(std::string_view name, std::string payload_json) {
  run_on_ui([this, text = event_message(name, payload_json)] { post(text); });
}

}  // namespace lumen::hosts::windows
