#include "hosts/linux/bridge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "common/json.h"
#include "hosts/common/history_body.h"
#include "platform/embedded_assets.h"
#include "platform/linux/assets.h"
#include "platform/linux/ui_thread.h"

namespace lumen::hosts::linux_ {

using namespace platform;
using namespace platform::linux_;

namespace {

constexpr const char* kOrigin = "lumen://localhost";

// Parts of a large answer handed to the page at once (see send_next_part).
constexpr int kPartsInFlight = 2;

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const kernel::Reply& result) {
  if (result) {
    JSCValue* value = jsc_value_new_from_json(context, result->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
}

// Reads the whole POST body. Runs on a worker; the body has fully arrived before the handler was called. The
// buffer grows by doubling from a size that fits one part of a large call, without zero-filling what the
// read overwrites anyway.
std::expected<std::string, std::string> read_body(GInputStream* stream) {
  std::string out;
  size_t capacity = 1 << 20;
  for (;;) {
    const size_t at = out.size();
    gsize got = 0;
    GError* error = nullptr;
    bool read = true;
    out.resize_and_overwrite(capacity, [&](char* data, size_t) {
      read = g_input_stream_read_all(stream, data + at, capacity - at, &got, nullptr, &error);
      return at + (read ? got : 0);
    });
    if (!read) {
      std::string reason = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("The call could not be read: " + reason);
    }
    if (out.size() < capacity) return out;
    capacity *= 2;
  }
}

}  // namespace

Bridge::Bridge(kernel::Backend& backend, WebKitUserContentManager* content)
    : backend_(backend),
      content_(content),
      core_(backend, kOrigin,
            BridgeCore::Glue{
                .run_on_event_loop = [](std::function<void()> work) { run_on_ui(std::move(work)); },
                .focus =
                    [this] {
                      if (focus_window_) focus_window_();
                    },
                .saved = nullptr,
                .drag =
                    [this](std::string_view type) {
                      GVariantBuilder builder;
                      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
                      g_variant_builder_add(&builder, "{sv}", "type",
                                            g_variant_new_string(std::string(type).c_str()));
                      call_page("if (window.__lumenDrag) window.__lumenDrag(type);",
                                g_variant_builder_end(&builder));
                    },
            }) {
  g_object_ref(content_);
  auto script = read_host_file("bridge.js");
  if (script) {
    const char* allow[] = {"lumen://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
  }
  g_signal_connect(content_, "script-message-with-reply-received::lumen", G_CALLBACK(on_message), this);
  g_signal_connect(content_, "script-message-with-reply-received::lumenFocus", G_CALLBACK(on_focus_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "lumen", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "lumenFocus", nullptr);
}

Bridge::~Bridge() {
  if (expiry_timer_ != 0) g_source_remove(expiry_timer_);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
}

void Bridge::attach(WebKitWebView* view, std::function<void()> focus_window) {
  view_ = view;
  focus_window_ = std::move(focus_window);
}

// The address the view shows; a message is checked against it before it reaches the command table (the
// handlers exist only in views showing our own origin, since navigation elsewhere is refused).
std::string Bridge::page_address() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr ? uri : "";
}

bool Bridge::from_app_origin() const {
  return core_.from_app(page_address());
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "The call must be JSON text.");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  Incoming message{text, self->page_address(), nullptr};
  g_free(text);
  JSCContext* context = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The reply is WebKit's: the core answers on the UI thread, the only one that may touch it.
  auto send = [self, reply, context](Answer answer) {
    if (answer.parts) return self->reply_in_parts(reply, context, std::move(answer));
    ::lumen::hosts::linux_::answer(reply, context, answer.reply);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  self->core_.receive(std::move(message), ReplyTo{std::move(send), TakesParts::Any});
  return TRUE;
}

namespace {

// A large answer on its way to the page, two parts at a time: the next part is handed over as the page takes
// one, so the page gets its turn (drawing, input) at least every other part (parts sent together are run back
// to back, holding it for all of them) while the next is already on its way. Then the reply that says the
// parts are complete. Every part's arguments are made before the first is sent, so the next one leaves the
// moment the page took one.
struct PartedReply {
  WebKitWebView* view;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Answer answer;
  double id = 0;
  std::vector<std::pair<const char*, GVariant*>> calls;  // the page's function and its arguments (owned)
  size_t next = 0;
  size_t in_flight = 0;
  bool failed = false;
};

void send_next_part(PartedReply* state);

void part_taken(GObject* view, GAsyncResult* result, gpointer data) {
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  auto* state = static_cast<PartedReply*>(data);
  --state->in_flight;
  if (value != nullptr) {
    g_object_unref(value);
  } else {
    state->failed = true;
  }
  send_next_part(state);
}

// The page's function for `part` and its arguments. A group of conversations travels as one string, its
// elements apart by a control character that JSON text never holds raw; the page reads each on its own.
std::pair<const char*, GVariant*> page_call(const AnswerPart& part, double id) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(id));
  const char* function = nullptr;
  switch (part.kind) {
    case AnswerPart::Kind::Frame:
      g_variant_builder_add(&builder, "{sv}", "frame", g_variant_new_string(std::string(part.text).c_str()));
      g_variant_builder_add(&builder, "{sv}", "key", g_variant_new_string(std::string(part.key).c_str()));
      function = "if (window.__lumenFrame) window.__lumenFrame(id, frame, key);";
      break;
    case AnswerPart::Kind::Elements: {
      std::string texts;
      for (std::string_view element : part.elements) {
        if (!texts.empty()) texts += '\x01';
        texts.append(element);
      }
      g_variant_builder_add(&builder, "{sv}", "texts", g_variant_new_string(texts.c_str()));
      function = "if (window.__lumenElements) window.__lumenElements(id, texts);";
      break;
    }
    case AnswerPart::Kind::Text:
      g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(std::string(part.text).c_str()));
      function = "if (window.__lumenPiece) window.__lumenPiece(id, text);";
      break;
  }
  return {function, g_variant_builder_end(&builder)};
}

void send_next_part(PartedReply* state) {
  if (!state->failed && state->next < state->calls.size()) {
    auto [function, arguments] = state->calls[state->next++];
    ++state->in_flight;
    webkit_web_view_call_async_javascript_function(state->view, function, -1, arguments, nullptr, nullptr,
                                                   nullptr, part_taken, state);
    g_variant_unref(arguments);
    state->calls[state->next - 1].second = nullptr;
    return;
  }
  if (state->in_flight > 0) return;
  // A part the page could not take leaves its answer incomplete: the call fails rather than answer a
  // fragment.
  answer(state->reply, state->context,
         state->failed
             ? kernel::Reply(std::unexpected(std::string("The answer could not be handed to the page.")))
             : state->answer.reply);
  for (auto& call : state->calls)
    if (call.second != nullptr) g_variant_unref(call.second);
  webkit_script_message_reply_unref(state->reply);
  g_object_unref(state->context);
  g_object_unref(state->view);
  delete state;
}

}  // namespace

void Bridge::reply_in_parts(WebKitScriptMessageReply* reply, JSCContext* context, Answer answer) {
  if (view_ == nullptr) {
    ::lumen::hosts::linux_::answer(reply, context, kernel::Reply(answer.parts->text));
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    return;
  }
  g_object_ref(view_);
  const double id = std::strtod(answer.id_json.c_str(), nullptr);
  auto* state = new PartedReply{view_, reply, context, std::move(answer), id};
  for (const auto& part : state->answer.parts->parts) {
    auto [function, arguments] = page_call(part, id);
    state->calls.emplace_back(function, g_variant_ref_sink(arguments));
  }
  // The arguments hold their own copies: the answer's text can go.
  state->answer.parts.reset();
  for (int i = 0; i < kPartsInFlight && state->next < state->calls.size(); ++i) send_next_part(state);
}

gboolean Bridge::on_focus_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  // The page's own channel for focusWindow(), beside the calls'.
  if (self->from_app_origin() && self->focus_window_) self->focus_window_();
  JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, null_value);
  g_object_unref(null_value);
  return TRUE;
}

void Bridge::invoke_from_request(WebKitURISchemeRequest* request) {
  std::string source = page_address();
  // Checked before the body is read; the core would refuse it too, only later.
  if (!core_.from_app(source)) {
    finish_request(request, false, std::string(kForeignCaller));
    return;
  }
  // A large call comes in parts, each naming itself in the query.
  std::optional<CallParts::Part> part;
  {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
    auto named = CallParts::parse_query(query != nullptr ? query : "");
    if (uri != nullptr) g_uri_unref(uri);
    if (!named) {
      finish_request(request, false, named.error());
      return;
    }
    part = *named;
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) {
    finish_request(request, false, "The call arrived without a body.");
    return;
  }
  g_object_ref(request);
  // The answer goes whole, as the response's body.
  auto send = [request](Answer answer) {
    if (answer.reply) {
      finish_request(request, true, std::move(*answer.reply));
    } else {
      finish_request(request, false, answer.reply.error());
    }
    g_object_unref(request);
  };
  // `body` is owned by us (transfer full).
  backend_.spawn_task(
      [this, body, request, part, source = std::move(source), send = std::move(send)]() mutable {
        auto fail = [request](std::string error) {
          run_on_ui([request, error = std::move(error)] {
            finish_request(request, false, error);
            g_object_unref(request);
          });
        };
        auto text = read_body(body);
        g_object_unref(body);
        if (!text) return fail(text.error());
        if (part) {
          auto whole = call_parts_.add(*part, std::move(*text));
          if (!whole) return fail(whole.error());
          if (!*whole) {
            // More parts to come: this one is answered with nothing.
            run_on_ui([this, request] {
              finish_request(request, true, std::string());
              g_object_unref(request);
              watch_abandoned_calls();
            });
            return;
          }
          text = std::move(**whole);
        }
        core_.receive(Incoming{std::move(*text), std::move(source), nullptr, /*on_worker=*/true},
                      ReplyTo{std::move(send)});
      });
}

void Bridge::history_from_request(WebKitURISchemeRequest* request) {
  // The same check as for every call, and the request must come from the view that shows the page: the
  // history is the student's, and only Lumen's own page reads it.
  std::string source = page_address();
  if (webkit_uri_scheme_request_get_web_view(request) != view_ || !core_.from_app(source)) {
    finish_request(request, false, std::string(kForeignCaller));
    return;
  }
  if (std::string_view(webkit_uri_scheme_request_get_path(request)) != kHistoryPath) {
    // The rest of the history the last head left, once.
    auto body = std::exchange(history_rest_, nullptr);
    if (body == nullptr) {
      finish_request(request, false, std::string(kHistoryRestGone));
      return;
    }
    finish_request(request, "application/json", body, body->rest_pieces());
    return;
  }
  g_object_ref(request);
  auto send = [this, request](Answer answer) {
    if (!answer.reply) {
      finish_request(request, false, answer.reply.error());
      g_object_unref(request);
      return;
    }
    // Looking through a long history for Home's conversations takes a while: not on the UI thread.
    backend_.spawn_task([this, request, text = std::move(*answer.reply)]() mutable {
      std::shared_ptr<const HistoryBody> body = history_body(std::move(text));
      run_on_ui([this, request, body = std::move(body)] {
        history_rest_ = body->rest_pieces().empty() ? nullptr : body;
        finish_request(request, "application/json", body, body->head_pieces());
        g_object_unref(request);
      });
    });
  };
  core_.receive(Incoming{R"({"id":0,"cmd":"load_state","args":{}})", std::move(source), nullptr},
                ReplyTo{std::move(send)});
}

// UI thread. Parts of a call the page abandoned are let go after a while even if no other call comes.
void Bridge::watch_abandoned_calls() {
  if (expiry_timer_ != 0) return;
  const guint seconds = static_cast<guint>(CallParts::kExpiry.count());
  expiry_timer_ = g_timeout_add_seconds(
      seconds,
      +[](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<Bridge*>(self_ptr);
        if (self->call_parts_.expire() > 0) return G_SOURCE_CONTINUE;
        self->expiry_timer_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

void Bridge::flush_page(std::function<void()> done) {
  if (view_ == nullptr || !from_app_origin()) {
    done();
    return;
  }
  // The page answers once its saves in flight and waiting are on disk; an error (a page without the hook, a
  // failed save) ends the wait just the same.
  auto* boxed = new std::function<void()>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, "return window.__lumenBeforeQuit ? await window.__lumenBeforeQuit() : null;", -1, nullptr,
      nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* finish = static_cast<std::function<void()>*>(data);
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        (*finish)();
        delete finish;
      },
      boxed);
}

void Bridge::call_page(const char* function, GVariant* arguments) {
  g_variant_ref_sink(arguments);
  if (view_ != nullptr && from_app_origin()) {
    webkit_web_view_call_async_javascript_function(view_, function, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }
  g_variant_unref(arguments);
}

void Bridge::emit(std::string_view name, std::string payload_json) {
  run_on_ui([this, name = std::string(name), payload = std::move(payload_json)] {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The payload travels as a string argument and is parsed by the page, never spliced into script text.
    call_page("if (window.__lumenDeliver) window.__lumenDeliver(name, payload);",
              g_variant_builder_end(&builder));
  });
}

void Bridge::drag(std::string_view type, std::vector<std::string> paths) {
  core_.drag(type, std::move(paths));
}

}  // namespace lumen::hosts::linux_
