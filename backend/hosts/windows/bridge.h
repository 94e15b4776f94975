// The Windows host's transport between the page and the bridge core (hosts/common/bridge_core.h): WebView2
// web messages each way. The bridge script (bridge.js, built from page/src/host-bridge/windows.ts) sends each
// call as JSON text; the answer comes back as a message carrying the call's id (a large one first in parts).
// Events, drag-and-drop notifications and the host's own messages travel the same way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hosts/common/bridge_core.h"
#include "hosts/common/history_body.h"
#include "kernel/backend.h"
#include "platform/events.h"
#include "platform/windows/webview2_api.h"

namespace lumen::hosts::windows {

namespace wv2 = platform::windows::wv2;

class Bridge : public platform::EventSink {
 public:
  explicit Bridge(kernel::Backend& backend);

  // The view the page lives in and the action behind the page's focusWindow(); set once the view exists.
  void attach(wv2::ICoreWebView2* view, std::function<void()> focus_window);

  // UI thread: one message from the page.
  void on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);

  // UI thread: asks the page to finish its saves; `done` runs on the UI thread once it answered.
  void flush_page(std::function<void()> done);

  // UI thread: a GET of the saved history's head (kHistoryPath) or of its rest (hosts/common/history_body.h),
  // answered at once: the head is load_state, answered from the load made ahead of the page where it still
  // stands; a failure is its sentence, with an error status. The rest is held for one GET after its head.
  void history_from_resource(wv2::ICoreWebView2Environment* environment,
                             wv2::ICoreWebView2WebResourceRequestedEventArgs* args, std::string_view path);

  // Any thread: marshalled to the UI thread, then handed to the page's listeners.
  void emit(std::string_view name, std::string payload_json) override;

 private:
  bool page_is_ours() const;
  void post(const std::string& json);

  kernel::Backend& backend_;
  wv2::ICoreWebView2* view_ = nullptr;  // owned by the window
  std::function<void()> focus_window_;
  std::function<void()> flush_done_;
  BridgeCore core_;
  std::shared_ptr<const HistoryBody> history_rest_;
};

}  // namespace lumen::hosts::windows
