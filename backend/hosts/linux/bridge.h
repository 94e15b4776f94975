// The transport between the page and the command table: the bridge script injected at document start
// (bridge.js, built from page/src/host-bridge/linux.ts), the message handler that answers each call by id,
// the POST endpoint for large calls, and the page side of events and drag-and-drop.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "hosts/common/call_parts.h"
#include "kernel/backend.h"
#include "platform/events.h"

namespace lumen::hosts::linux_ {

class Bridge : public platform::EventSink {
 public:
  // Installs the bridge script and the message handlers on `content` (before the view is created).
  Bridge(kernel::Backend& backend, WebKitUserContentManager* content);
  ~Bridge() override;

  // The view the page lives in and the action behind the page's focusWindow(); set once the window exists.
  void attach(WebKitWebView* view, std::function<void()> focus_window);

  // Any thread: marshalled to the UI thread, then handed to the page's listeners.
  void emit(std::string_view name, std::string payload_json) override;

  // UI thread: asks the page to finish its saves; `done` runs on the UI thread once it answered.
  void flush_page(std::function<void()> done);

  // UI thread: one drag-and-drop notification for the page ("enter", "over", "drop", "leave").
  void drag(std::string_view type);

  // UI thread: a POST of one call's JSON text, or of one piece of it, to the app origin. The body is read and
  // the call parsed on a worker; commands that may run off the event loop run there too; the request is
  // finished on the UI thread.
  void invoke_from_request(WebKitURISchemeRequest* request);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_focus_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply,
                                   gpointer self);
  bool from_app_origin() const;
  void call_page(const char* function, GVariant* arguments);
  void answer_in_pieces(WebKitScriptMessageReply* reply, JSCContext* context, std::string id_json,
                        std::string text);
  void watch_abandoned_calls();

  kernel::Backend& backend_;
  WebKitUserContentManager* content_;
  WebKitWebView* view_ = nullptr;
  std::function<void()> focus_window_;
  hosts::CallParts parts_;
  hosts::ReusedPieces reused_;
  guint expiry_timer_ = 0;
};

}  // namespace lumen::hosts::linux_
