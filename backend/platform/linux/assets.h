// The app's own origin, lumen://localhost: the embedded page files, served under the page's
// Content-Security-Policy, and the POST endpoint the bridge uses for large calls.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace lumen::platform::linux_ {

inline constexpr const char* kAppScheme = "lumen";
inline constexpr const char* kInvokePath = "/__lumen/invoke";
// GET: the saved history, for the page's start (hosts/common/history_body.h).
inline constexpr const char* kHistoryPath = "/__lumen/history";
inline constexpr const char* kHistoryRestPath = "/__lumen/history/rest";

// Content-Security-Policy of the page, sent as a response header with every file.
extern const char* const kContentSecurityPolicy;

// Registers the scheme on `context`. POSTs to kInvokePath go to `on_invoke`, GETs of kHistoryPath and
// kHistoryRestPath to
// `on_history` (UI thread), which must finish the request; everything else is answered from the embedded
// files.
void register_app_scheme(WebKitWebContext* context, std::function<void(WebKitURISchemeRequest*)> on_invoke,
                         std::function<void(WebKitURISchemeRequest*)> on_history);

// Finishes `request` with `body`: status 200 and JSON, or 400 and the failure sentence as plain text.
void finish_request(WebKitURISchemeRequest* request, bool ok, std::string body);

// Finishes `request` with status 200 and a body of `pieces` in order, read where they lie: `owner` keeps them
// alive until the engine has read the last.
void finish_request(WebKitURISchemeRequest* request, const char* mime,
                    const std::shared_ptr<const void>& owner, std::span<const std::string_view> pieces);

}  // namespace lumen::platform::linux_
