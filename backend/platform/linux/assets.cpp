#include "platform/linux/assets.h"

#include <libsoup/soup.h>

#include <cstring>

#include "platform/embedded_assets.h"

namespace lumen::platform::linux_ {

const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' ipc:";

namespace {

struct SchemeState {
  std::function<void(WebKitURISchemeRequest*)> on_invoke;
  std::function<void(WebKitURISchemeRequest*)> on_history;
};

void respond_with(WebKitURISchemeRequest* request, guint status, const char* mime, GInputStream* stream,
                  gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // Content-Type has to be a real header (set_content_type alone is not one, and streaming WebAssembly
  // compilation checks it); the CSP travels beside it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void respond(WebKitURISchemeRequest* request, guint status, const char* mime, std::string body) {
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  const gsize length = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  respond_with(request, status, mime, stream, static_cast<gint64>(length));
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_strcmp0(g_uri_get_host(uri), "localhost") != 0) {
    if (uri != nullptr) g_uri_unref(uri);
    respond(request, 404, "text/plain; charset=utf-8", "Not found");
    return;
  }
  std::string path = g_uri_get_path(uri);  // already percent-decoded
  g_uri_unref(uri);
  if (path.empty() || path == "/") path = "/lumen.html";

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::strcmp(method, "POST") == 0) {
    if (path == kInvokePath && state->on_invoke) {
      state->on_invoke(request);
    } else {
      respond(request, 405, "text/plain; charset=utf-8", "Not allowed");
    }
    return;
  }
  if ((path == kHistoryPath || path == kHistoryRestPath) && state->on_history) {
    state->on_history(request);
    return;
  }
  auto file = read_page_asset(path);
  if (!file) {
    respond(request, 404, "text/plain; charset=utf-8", file.error());
    return;
  }
  respond(request, 200, std::string(file->mime).c_str(), std::move(file->bytes));
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::function<void(WebKitURISchemeRequest*)> on_invoke,
                         std::function<void(WebKitURISchemeRequest*)> on_history) {
  auto* state = new SchemeState{std::move(on_invoke), std::move(on_history)};  // lives as long as the context
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, state,
                                         [](gpointer p) { delete static_cast<SchemeState*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

void finish_request(WebKitURISchemeRequest* request, bool ok, std::string body) {
  respond(request, ok ? 200 : 400, ok ? "application/json" : "text/plain; charset=utf-8", std::move(body));
}

void finish_request(WebKitURISchemeRequest* request, const char* mime,
                    const std::shared_ptr<const void>& owner, std::span<const std::string_view> pieces) {
  GInputStream* stream = g_memory_input_stream_new();
  auto* memory = G_MEMORY_INPUT_STREAM(stream);
  gint64 length = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    auto* held = new std::shared_ptr<const void>(owner);
    GBytes* bytes = g_bytes_new_with_free_func(
        piece.data(), piece.size(), [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); },
        held);
    g_memory_input_stream_add_bytes(memory, bytes);
    g_bytes_unref(bytes);
    length += static_cast<gint64>(piece.size());
  }
  respond_with(request, 200, mime, stream, length);
  g_object_unref(stream);
}

}  // namespace lumen::platform::linux_
