#include "platform/windows/assets.h"

#include <shlwapi.h>

#include "platform/embedded_assets.h"
#include "platform/windows/com.h"
#include "platform/windows/wide.h"
#include "platform/windows/window.h"

namespace lumen::platform::windows {

const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' ipc:";

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void respond(wv2::ICoreWebView2Environment* environment,
             wv2::ICoreWebView2WebResourceRequestedEventArgs* args, int status, const wchar_t* reason,
             std::string_view mime, std::string_view body) {
  ComPtr<IStream> stream = ComPtr<IStream>::adopt(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  ComPtr<wv2::ICoreWebView2WebResourceResponse> response;
  const std::wstring headers = response_headers(mime);
  if (SUCCEEDED(environment->CreateWebResourceResponse(stream.get(), status, reason, headers.c_str(),
                                                       response.put()))) {
    args->put_Response(response.get());
  }
}

std::wstring request_uri(wv2::ICoreWebView2WebResourceRequestedEventArgs* args, std::wstring* method) {
  ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return {};
  CoString uri, verb;
  request->get_Uri(uri.put());
  if (method != nullptr) {
    request->get_Method(verb.put());
    *method = std::wstring(verb.view());
  }
  return std::wstring(uri.view());
}

std::string asset_path_for(std::wstring_view uri) {
  if (!is_app_address(uri)) return {};
  std::wstring_view rest = uri.substr(std::wstring_view(kAppOrigin).size());
  const size_t end = rest.find_first_of(L"?#");
  if (end != std::wstring_view::npos) rest = rest.substr(0, end);
  const std::string encoded = narrow(rest);
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
      i += 2;
    } else {
      path.push_back(encoded[i]);
    }
  }
  if (path.empty() || path == "/") path = "/lumen.html";
  return path;
}

std::wstring response_headers(std::string_view mime) {
  return L"Content-Type: " + widen(mime) + L"\r\nContent-Security-Policy: " + widen(kContentSecurityPolicy) +
         L"\r\nCache-Control: no-store";
}

void serve_asset(wv2::ICoreWebView2Environment* environment,
                 wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  CoString uri, method;
  request->get_Uri(uri.put());
  request->get_Method(method.put());
  if (method.view() != L"GET") {
    respond(environment, args, 405, L"Method Not Allowed", "text/plain; charset=utf-8", "Not allowed");
    return;
  }
  const std::string path = asset_path_for(uri.view());
  auto file = path.empty()
                  ? std::expected<EmbeddedFile, std::string>(std::unexpected(std::string("Not found")))
                  : read_page_asset(path);
  if (!file) {
    respond(environment, args, 404, L"Not Found", "text/plain; charset=utf-8", file.error());
    return;
  }
  respond(environment, args, 200, L"OK", file->mime, file->bytes);
}

}  // namespace lumen::platform::windows
