// The Linux host's transport between the page and the bridge core (hosts/common/bridge_core.h): the bridge
// script injected at document start (bridge.js, built from page/src/host-bridge/linux.ts), WebKit's script
// messages whose replies answer each call, the POST endpoint for large calls, and the page's functions that
// take events, drag notifications and the parts of large answers.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/common/bridge_core.h"
#include "hosts/common/call_parts.h"
#include "hosts/common/history_body.h"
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

  // UI thread: a drag over the window ("enter", "over", "drop", "leave"), with the dropped files' paths for a
  // drop; the page hears of it.
  void drag(std::string_view type, std::vector<std::string> paths = {});

  // UI thread: a POST of one call's JSON text, or of one part of it, to the app origin. The body is read on a
  // worker, which hands the whole call to the core; the request is finished on the UI thread.
  void invoke_from_request(WebKitURISchemeRequest* request);

  // UI thread: a GET of the saved history's head (kHistoryPath) or of its rest (hosts/common/history_body.h).
  // The head is load_state, run as any call of the page's is, answered as the response's body; a failure is
  // its sentence, with an error status. The rest is held for one GET after it.
  void history_from_request(WebKitURISchemeRequest* request);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_focus_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply,
                                   gpointer self);
  std::string page_address() const;
  bool from_app_origin() const;
  void call_page(const char* function, GVariant* arguments);
  void reply_in_parts(WebKitScriptMessageReply* reply, JSCContext* context, Answer answer);
  void watch_abandoned_calls();

  kernel::Backend& backend_;
  WebKitUserContentManager* content_;
  WebKitWebView* view_ = nullptr;
  std::function<void()> focus_window_;
  BridgeCore core_;
  CallParts call_parts_;
  guint expiry_timer_ = 0;
  std::shared_ptr<const HistoryBody> history_rest_;
};

}  // namespace lumen::hosts::linux_
