// The transport between the page and the command table: WebView2 web messages each way. The bridge script
// (bridge.js, built from page/src/host-bridge/windows.ts) sends each call as JSON text; the answer comes back
// as a message carrying the call's id. Events and drag-and-drop notifications travel the same way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hosts/common/call_parts.h"
#include "kernel/backend.h"
#include "platform/events.h"
#include "platform/windows/webview2_api.h"

namespace lumen::hosts::windows {

namespace wv2 = platform::windows::wv2;

class Bridge : public platform::EventSink {
 public:
  explicit Bridge(kernel::Backend& backend) : backend_(backend) {}

  // The view the page lives in and the action behind the page's focusWindow(); set once the view exists.
  void attach(wv2::ICoreWebView2* view, std::function<void()> focus_window);

  // UI thread: one message from the page.
  void on_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);

  // UI thread: asks the page to finish its saves; `done` runs on the UI thread once it answered.
  void flush_page(std::function<void()> done);

  // Any thread: marshalled to the UI thread, then handed to the page's listeners.
  void emit(std::string_view name, std::string payload_json) override;

  // UI thread: a drop on the page, with the dropped files' paths (UTF-8), delivered before the page hears of
  // it.
  std::function<void(std::vector<std::string> paths)> on_drop;

 private:
  void post(const std::string& json);
  void post_in_parts(const std::string& id_json, const std::string& text);

  kernel::Backend& backend_;
  wv2::ICoreWebView2* view_ = nullptr;  // owned by the window
  std::function<void()> focus_window_;
  std::function<void()> flush_done_;
  hosts::ReusedPieces reused_;
};

// The messages the page gets, as JSON text.
std::string reply_message(const std::string& id_json, const kernel::Reply& reply);
std::string event_message(std::string_view name, const std::string& payload_json);

}  // namespace lumen::hosts::windows
