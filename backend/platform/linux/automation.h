// WebDriver automation: when a test starts Lumen through WebKitWebDriver with --automation, the driver's
// session gets Lumen's own web view, so standard W3C WebDriver drives the real app.
#pragma once

#include <webkit2/webkit2.h>

namespace lumen::platform::linux_ {

// Allows automation on `context`; every session that starts is handed `view` (which must have been created
// with is-controlled-by-automation).
void allow_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace lumen::platform::linux_
