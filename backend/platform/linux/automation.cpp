/*
 * Lets a WebDriver session drive the web view that already exists. When a session starts, the
 * handler connected here names the application to it, then connects a second handler that answers
 * its requests for a web view with `view`.
 */
#include "platform/linux/automation.h"

namespace lumen::platform::linux_ {

void allow_automation(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view_ptr) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, "Lumen");
                     webkit_application_info_set_version(info, 0, 2, 8);
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     // The view travels as bare signal data, without a reference, so it has to
                     // outlive the sessions.
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                                        return WEBKIT_WEB_VIEW(v);
                                      }),
                                      view_ptr);
                   }),
                   view);
}

}  // namespace lumen::platform::linux_
