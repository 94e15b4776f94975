#include "hosts/linux/bridge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "common/json.h"
#include "platform/embedded_assets.h"
#include "platform/linux/assets.h"
#include "platform/linux/ui_thread.h"

namespace lumen::hosts::linux_ {

using namespace platform;
using namespace platform::linux_;

namespace {

constexpr const char* kOriginPrefix = "lumen://localhost/";

// Answers above this size reach the page in pieces of kAnswerPiece bytes: handing the page one string of tens
// of megabytes holds its main thread for as long as the engine takes to convert it.
constexpr size_t kLargeAnswer = size_t{1} << 20;
constexpr size_t kAnswerPiece = size_t{2} << 20;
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
// buffer grows by doubling from a size that fits one piece of a large call, without zero-filling what the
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
    : backend_(backend), content_(content) {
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

// The handlers exist only in views showing our own origin (navigation elsewhere is refused), but a message is
// still checked against the address the view shows before it reaches the command table.
bool Bridge::from_app_origin() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && std::strncmp(uri, kOriginPrefix, std::strlen(kOriginPrefix)) == 0;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  JSCContext* context = jsc_value_get_context(value);
  if (!self->from_app_origin()) {
    webkit_script_message_reply_return_error_message(reply, "Only Lumen's own page can call Lumen.");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "The call must be JSON text.");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto call = kernel::parse_call(std::string(text));
  g_free(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().second.c_str());
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Event-loop commands answer right here; tasks answer from their worker, so the reply goes back through the
  // main loop (WebKit objects are touched only on the UI thread).
  auto done = [self, reply, context](const kernel::Call& done_call, kernel::Reply result) {
    run_on_ui([self, reply, context, id_json = done_call.id_json, result = std::move(result)]() mutable {
      if (result && result->size() > kLargeAnswer) {
        self->answer_in_pieces(reply, context, std::move(id_json), std::move(*result));
        return;
      }
      answer(reply, context, result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  // A command that reads or writes the whole history (load_state) runs off the UI thread, which keeps
  // drawing.
  const kernel::Command* command = self->backend_.commands().find((*call)->name);
  if (command != nullptr && command->worker_safe) {
    auto shared = std::make_shared<std::unique_ptr<kernel::Call>>(std::move(*call));
    self->backend_.spawn_task([self, shared, done] {
      if (!self->backend_.dispatch_on_worker(*shared, done)) {
        run_on_ui([self, shared, done] { self->backend_.dispatch(std::move(*shared), done); });
      }
    });
    return TRUE;
  }
  self->backend_.dispatch(std::move(*call), done);
  return TRUE;
}

namespace {

// A large answer on its way to the page, two parts at a time: the next part is handed over as the page takes
// one, so the page gets its turn (drawing, input) at least every other part (parts sent together are run back
// to back, holding it for all of them) while the next is already on its way. Then the reply that says the
// parts are complete.
struct PiecedAnswer {
  WebKitWebView* view;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string id_json;
  std::deque<std::pair<const char*, GVariant*>> parts;  // the function to call and its arguments (owned)
  size_t in_flight = 0;
  bool failed = false;
};

void send_next_part(PiecedAnswer* state);

void part_taken(GObject* view, GAsyncResult* result, gpointer data) {
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  auto* state = static_cast<PiecedAnswer*>(data);
  --state->in_flight;
  if (value != nullptr) {
    g_object_unref(value);
  } else {
    state->failed = true;
  }
  send_next_part(state);
}

void send_next_part(PiecedAnswer* state) {
  if (!state->failed && !state->parts.empty()) {
    auto [function, arguments] = state->parts.front();
    state->parts.pop_front();
    ++state->in_flight;
    webkit_web_view_call_async_javascript_function(state->view, function, -1, arguments, nullptr, nullptr,
                                                   nullptr, part_taken, state);
    g_variant_unref(arguments);
    return;
  }
  if (state->in_flight > 0) return;
  // A part the page could not take leaves its answer incomplete: the call fails rather than answer a
  // fragment.
  answer(state->reply, state->context,
         state->failed
             ? kernel::Reply(std::unexpected(std::string("The answer could not be handed to the page.")))
             : kernel::Reply(R"({"lumenPieces":)" + state->id_json + "}"));
  for (auto& part : state->parts) g_variant_unref(part.second);
  webkit_script_message_reply_unref(state->reply);
  g_object_unref(state->context);
  g_object_unref(state->view);
  delete state;
}

void add_part(PiecedAnswer* state, const char* function, GVariantBuilder* arguments) {
  state->parts.emplace_back(function, g_variant_ref_sink(g_variant_builder_end(arguments)));
}

// A history goes as its frame, then its conversations a group at a time: the page reads each conversation on
// its own, so no single step holds its main thread for the whole history.
bool add_conversations(PiecedAnswer* state, const std::string& text) {
  auto split = hosts::split_array_member(text, "conversations");
  if (!split || split->elements.empty()) return false;
  const double id = std::strtod(state->id_json.c_str(), nullptr);
  GVariantBuilder frame;
  g_variant_builder_init(&frame, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&frame, "{sv}", "id", g_variant_new_double(id));
  g_variant_builder_add(&frame, "{sv}", "frame", g_variant_new_string(split->frame.c_str()));
  g_variant_builder_add(&frame, "{sv}", "key", g_variant_new_string("conversations"));
  add_part(state, "if (window.__lumenFrame) window.__lumenFrame(id, frame, key);", &frame);
  for (size_t next = 0; next < split->elements.size();) {
    // A group travels as one string, its elements apart by a control character that JSON text never holds
    // raw.
    std::string group_text;
    do {
      if (!group_text.empty()) group_text += '\x01';
      group_text.append(split->elements[next]);
      ++next;
    } while (next < split->elements.size() &&
             group_text.size() + split->elements[next].size() < kAnswerPiece);
    GVariantBuilder group;
    g_variant_builder_init(&group, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&group, "{sv}", "id", g_variant_new_double(id));
    g_variant_builder_add(&group, "{sv}", "texts", g_variant_new_string(group_text.c_str()));
    add_part(state, "if (window.__lumenElements) window.__lumenElements(id, texts);", &group);
  }
  return true;
}

// Any other large answer goes as consecutive pieces of its text.
void add_text_pieces(PiecedAnswer* state, const std::string& text) {
  const double id = std::strtod(state->id_json.c_str(), nullptr);
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.size(), at + kAnswerPiece);
    // Never inside a character: each piece must be UTF-8 on its own.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(id));
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(text.substr(at, end - at).c_str()));
    add_part(state, "if (window.__lumenPiece) window.__lumenPiece(id, text);", &builder);
    at = end;
  }
}

}  // namespace

void Bridge::answer_in_pieces(WebKitScriptMessageReply* reply, JSCContext* context, std::string id_json,
                              std::string text) {
  if (view_ == nullptr) {
    answer(reply, context, kernel::Reply(std::move(text)));
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    return;
  }
  g_object_ref(view_);
  auto* state = new PiecedAnswer{view_, reply, context, std::move(id_json)};
  if (!add_conversations(state, text)) add_text_pieces(state, text);
  for (int i = 0; i < kPartsInFlight && !state->parts.empty(); ++i) send_next_part(state);
}

gboolean Bridge::on_focus_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  if (self->from_app_origin() && self->focus_window_) self->focus_window_();
  JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, null_value);
  g_object_unref(null_value);
  return TRUE;
}

void Bridge::invoke_from_request(WebKitURISchemeRequest* request) {
  if (!from_app_origin()) {
    finish_request(request, false, "Only Lumen's own page can call Lumen.");
    return;
  }
  // A large call comes in pieces, each naming itself in the query.
  std::optional<hosts::CallParts::Piece> piece;
  {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
    auto named = hosts::CallParts::parse_query(query != nullptr ? query : "");
    if (uri != nullptr) g_uri_unref(uri);
    if (!named) {
      finish_request(request, false, named.error());
      return;
    }
    piece = *named;
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) {
    finish_request(request, false, "The call arrived without a body.");
    return;
  }
  g_object_ref(request);
  // `body` is owned by us (transfer full).
  backend_.spawn_task([this, body, request, piece] {
    auto fail = [request](std::string error) {
      run_on_ui([request, error = std::move(error)] {
        finish_request(request, false, error);
        g_object_unref(request);
      });
    };
    auto text = read_body(body);
    g_object_unref(body);
    if (!text) return fail(text.error());
    if (piece) {
      auto whole = parts_.add(*piece, std::move(*text));
      if (!whole) return fail(whole.error());
      if (!*whole) {
        // More pieces to come: this one is answered with nothing.
        run_on_ui([this, request] {
          finish_request(request, true, std::string());
          g_object_unref(request);
          watch_abandoned_calls();
        });
        return;
      }
      text = std::move(**whole);
    }
    // A call that reuses the pieces of the one before it is rebuilt first; its own pieces are kept once it
    // succeeded.
    auto kept = std::make_shared<std::optional<hosts::ReusedPieces::Kept>>();
    if (hosts::ReusedPieces::is_reusing(*text)) {
      auto rebuilt = reused_.rebuild(*text);
      if (!rebuilt) return fail(rebuilt.error());
      *text = std::move(rebuilt->call_text);
      *kept = std::move(rebuilt->kept);
    }
    auto call = kernel::parse_call(std::move(*text));
    if (!call) return fail(call.error().second);
    auto finish = [this, request, kept](const kernel::Call&, kernel::Reply result) {
      if (*kept) reused_.answered(std::move(**kept), result.has_value());
      run_on_ui([request, result = std::move(result)]() mutable {
        if (result) {
          finish_request(request, true, std::move(*result));
        } else {
          finish_request(request, false, result.error());
        }
        g_object_unref(request);
      });
    };
    if (backend_.dispatch_on_worker(*call, finish)) return;
    auto shared = std::make_shared<std::unique_ptr<kernel::Call>>(std::move(*call));
    run_on_ui([this, shared, finish] { backend_.dispatch(std::move(*shared), finish); });
  });
}

// UI thread. Pieces of a call the page abandoned are let go after a while even if no other call comes.
void Bridge::watch_abandoned_calls() {
  if (expiry_timer_ != 0) return;
  const guint seconds = static_cast<guint>(hosts::CallParts::kExpiry.count());
  expiry_timer_ = g_timeout_add_seconds(
      seconds,
      +[](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<Bridge*>(self_ptr);
        if (self->parts_.expire() > 0) return G_SOURCE_CONTINUE;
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

void Bridge::drag(std::string_view type) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string(std::string(type).c_str()));
  call_page("if (window.__lumenDrag) window.__lumenDrag(type);", g_variant_builder_end(&builder));
}

}  // namespace lumen::hosts::linux_
