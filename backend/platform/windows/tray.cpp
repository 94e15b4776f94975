#include "platform/windows/tray.h"

#include <shellapi.h>

#include "platform/windows/ui_thread.h"
#include "platform/windows/wide.h"

namespace lumen::platform::windows {
namespace {

constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kIconId = 1;

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

}  // namespace

NotifyIconTray::NotifyIconTray(HWND window, HICON icon) : window_(window), icon_(icon) {}

NotifyIconTray::~NotifyIconTray() {
  if (!added_) return;
  NOTIFYICONDATAW data = icon_data(window_);
  Shell_NotifyIconW(NIM_DELETE, &data);
}

bool NotifyIconTray::add_icon() {
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = icon_;
  wcsncpy(data.szTip, L"Lumen", sizeof data.szTip / sizeof data.szTip[0] - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  added_ = true;
  return true;
}

std::expected<void, std::string> NotifyIconTray::show(const std::vector<TrayItem>& items,
                                                      std::function<void(const std::string& id)> on_choose) {
  items_ = items;
  on_choose_ = std::move(on_choose);
  on_ui_message(kTrayMessage, [this](WPARAM, LPARAM lparam) -> LRESULT {
    // With version 4 the event is in the low word. The menu is the icon's only interaction; it opens on
    // either button, as students expect of a tray icon.
    const UINT event = LOWORD(lparam);
    if (event == WM_CONTEXTMENU || event == WM_LBUTTONUP || event == NIN_SELECT || event == NIN_KEYSELECT) {
      open_menu();
    }
    return 0;
  });
  // Explorer forgets every icon when it restarts and announces itself again with this message.
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  if (taskbar_created != 0) {
    // A Lumen started as administrator would otherwise have the broadcast of a normal Explorer filtered out.
    ChangeWindowMessageFilterEx(window_, taskbar_created, MSGFLT_ALLOW, nullptr);
    on_ui_message(taskbar_created, [this](WPARAM, LPARAM) -> LRESULT {
      added_ = false;
      add_icon();
      return 0;
    });
  }
  if (!add_icon()) return std::unexpected(std::string("The tray icon could not be created."));
  return {};
}

void NotifyIconTray::open_menu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].id.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, i + 1, widen(items_[i].label).c_str());
    }
  }
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its owner is the foreground window.
  SetForegroundWindow(window_);
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen >= 1 && chosen <= items_.size() && on_choose_) on_choose_(items_[chosen - 1].id);
}

}  // namespace lumen::platform::windows
