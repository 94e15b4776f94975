// The notification-area icon and its menu (Shell_NotifyIconW).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/tray.h"

namespace lumen::platform::windows {

class NotifyIconTray : public Tray {
 public:
  // Notifications go to `window` (the UI thread's hidden top-level window, which also hears Explorer start
  // again); `icon` is shown and kept by the caller.
  NotifyIconTray(HWND window, HICON icon);
  ~NotifyIconTray() override;
  std::expected<void, std::string> show(const std::vector<TrayItem>& items,
                                        std::function<void(const std::string& id)> on_choose) override;

 private:
  bool add_icon();
  void open_menu();

  HWND window_;
  HICON icon_;
  bool added_ = false;
  std::vector<TrayItem> items_;
  std::function<void(const std::string&)> on_choose_;
};

}  // namespace lumen::platform::windows
