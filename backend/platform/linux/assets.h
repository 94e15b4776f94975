// The app's own origin, lumen://localhost: the embedded page files, served under the page's
// Content-Security-Policy, and the POST endpoint the bridge uses for large calls.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace lumen::platform::linux_ {

inline constexpr const char* kAppScheme = "lumen";
inline constexpr const char* kInvokePath = "/__lumen/invoke";

// Content-Security-Policy of the page, sent as a response header with every file.
extern const char* const kContentSecurityPolicy;

// Registers the scheme on `context`. POSTs to kInvokePath go to `on_invoke` (UI thread), which must finish
// the request; everything else is answered from the embedded files.
void register_app_scheme(WebKitWebContext* context, std::function<void(WebKitURISchemeRequest*)> on_invoke);

// Finishes `request` with `body`: status 200 and JSON, or 400 and the failure sentence as plain text.
void finish_request(WebKitURISchemeRequest* request, bool ok, std::string body);

}  // namespace lumen::platform::linux_
