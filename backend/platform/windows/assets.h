// The app's own origin, https://lumen.localhost: the embedded page files, served to the web view through its
// web resource request filter under the page's Content-Security-Policy.
#pragma once

#include <string>
#include <string_view>

#include "platform/windows/webview2_api.h"

namespace lumen::platform::windows {

// Content-Security-Policy of the page, sent as a response header with every file.
extern const char* const kContentSecurityPolicy;

// The embedded file a request for `uri` asks for ("/lumen.html" for the origin itself), with the query and
// fragment dropped and escapes decoded; empty when `uri` is not of the app's origin.
std::string asset_path_for(std::wstring_view uri);

// The response head WebView2 takes: one "Name: value" per line.
std::wstring response_headers(std::string_view mime);

// The saved history's head and rest for the page's start (hosts/common/history_body.h).
inline constexpr std::string_view kHistoryPath = "/__lumen/history";
inline constexpr std::string_view kHistoryRestPath = "/__lumen/history/rest";

// Answers a request of the filter with `body`.
void respond(wv2::ICoreWebView2Environment* environment,
             wv2::ICoreWebView2WebResourceRequestedEventArgs* args, int status, const wchar_t* reason,
             std::string_view mime, std::string_view body);

// The address a request of the filter asks for, and its method.
std::wstring request_uri(wv2::ICoreWebView2WebResourceRequestedEventArgs* args,
                         std::wstring* method = nullptr);

// Answers one request of the filter; runs on the UI thread.
void serve_asset(wv2::ICoreWebView2Environment* environment,
                 wv2::ICoreWebView2WebResourceRequestedEventArgs* args);

}  // namespace lumen::platform::windows
