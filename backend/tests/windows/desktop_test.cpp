// The Win32 host's adapters that run without WebView2: window region, display list, hot keys, the
// single-instance guard, the asset addresses and the dialog filter. Needs an X display under Wine (xvfb-run).
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "features/attachments.h"
#include "platform/windows/assets.h"
#include "platform/windows/displays.h"
#include "platform/windows/file_dialog.h"
#include "platform/windows/foreground.h"
#include "platform/windows/shortcuts.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/webview2_loader.h"
#include "platform/windows/wide.h"
#include "platform/windows/window.h"

namespace lumen {
namespace {

using namespace platform::windows;

HWND make_plain_window() {
  static const wchar_t* kClass = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"LumenTestWindow";
    RegisterClassExW(&window_class);
    return L"LumenTestWindow";
  }();
  return CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"test", WS_POPUP, 0, 0, 760, 650, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

TEST(WindowsRegionTest, TheIslandRectangleIsWhatTheWindowKeeps) {
  HWND window = make_plain_window();
  ASSERT_NE(window, nullptr);
  for (const platform::Rect visible : {platform::Rect{120, 0, 900, 480}, platform::Rect{0, 0, 760, 650}}) {
    ASSERT_TRUE(cut_window_region(window, visible).has_value());
    HRGN read_back = CreateRectRgn(0, 0, 0, 0);
    ASSERT_EQ(GetWindowRgn(window, read_back), SIMPLEREGION);
    RECT box{};
    GetRgnBox(read_back, &box);
    EXPECT_EQ(box.left, visible.x);
    EXPECT_EQ(box.top, visible.y);
    EXPECT_EQ(box.right, visible.x + visible.width);
    EXPECT_EQ(box.bottom, visible.y + visible.height);
    DeleteObject(read_back);
  }
  DestroyWindow(window);
  // A window that is gone cannot take a region; the region made for it is not leaked.
  auto failed = cut_window_region(window, platform::Rect{0, 0, 10, 10});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not update the island's visible region");
}

TEST(WindowsDisplaysTest, ListsMonitorsWithDeviceNamesBoundsAndScale) {
  Win32Displays displays;
  auto list = displays.list();
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_FALSE(list->empty());
  int primaries = 0;
  for (const auto& d : *list) {
    EXPECT_EQ(d.name.rfind("\\\\.\\DISPLAY", 0), 0u) << d.name;
    EXPECT_GT(d.bounds.width, 0);
    EXPECT_GT(d.bounds.height, 0);
    EXPECT_GE(d.scale, 1.0);
    if (d.primary) {
      ++primaries;
      EXPECT_EQ(d.bounds.width, GetSystemMetrics(SM_CXSCREEN));
      EXPECT_EQ(d.bounds.height, GetSystemMetrics(SM_CYSCREEN));
    }
  }
  EXPECT_EQ(primaries, 1);
}

TEST(WindowsShortcutsTest, AcceleratorsParseToHotKeys) {
  const struct {
    const char* text;
    UINT modifiers;
    UINT key;
  } cases[] = {
      {"Ctrl+Shift+Space", MOD_CONTROL | MOD_SHIFT, VK_SPACE},
      {"Ctrl+Shift+V", MOD_CONTROL | MOD_SHIFT, 'V'},
      {"Alt+q", MOD_ALT, 'Q'},
      {"Win+7", MOD_WIN, '7'},
      {"Ctrl+F5", MOD_CONTROL, VK_F5},
  };
  for (const auto& c : cases) {
    auto chord = parse_accelerator(c.text);
    ASSERT_TRUE(chord.has_value()) << c.text;
    EXPECT_EQ(chord->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(chord->key, c.key) << c.text;
  }
  EXPECT_FALSE(parse_accelerator("Ctrl+Shift+Banana").has_value());
}

TEST(WindowsShortcutsTest, AChordHeldElsewhereIsUnavailableAndFreedChordsCanBeTaken) {
  HWND first_window = make_plain_window();
  HWND second_window = make_plain_window();
  Win32Shortcuts first(first_window);
  Win32Shortcuts second(second_window);  // stands in for another program holding the chords
  for (const std::string chord : {"Ctrl+Shift+Space", "Ctrl+Shift+V"}) {
    ASSERT_TRUE(first.add(chord, [](platform::KeyState) {}).has_value()) << chord;
    EXPECT_TRUE(first.is_registered(chord));
    auto taken = second.add(chord, [](platform::KeyState) {});
    ASSERT_FALSE(taken.has_value()) << chord;
    EXPECT_EQ(taken.error(), chord + " is already used by another program");
    EXPECT_FALSE(second.is_registered(chord));

    ASSERT_TRUE(first.remove(chord).has_value());
    EXPECT_TRUE(first.remove(chord).has_value());  // removing what is not registered succeeds
    EXPECT_TRUE(second.add(chord, [](platform::KeyState) {}).has_value()) << chord;
    EXPECT_TRUE(second.remove(chord).has_value());
  }
  DestroyWindow(first_window);
  DestroyWindow(second_window);
}

// The handler acts on release: a hot key message is the press, and the release follows once the key is up
// (no key is held under the test, so the first look finds it released).
TEST(WindowsShortcutsTest, APressIsFollowedByOneReleaseWhenTheKeyIsUp) {
  HWND window = make_plain_window();
  Win32Shortcuts shortcuts(window);
  std::vector<platform::KeyState> seen;
  ASSERT_TRUE(
      shortcuts.add("Ctrl+Shift+V", [&seen](platform::KeyState s) { seen.push_back(s); }).has_value());
  // The id of the first chord of a facility is 1.
  shortcuts.on_hotkey(1);
  shortcuts.on_hotkey(1);  // a repeat while held is not a second press
  ASSERT_EQ(seen, std::vector<platform::KeyState>{platform::KeyState::Pressed});
  const DWORD until = GetTickCount() + 2000;
  while (seen.size() < 2 && GetTickCount() < until) {
    MSG message;
    if (PeekMessageW(&message, window, WM_TIMER, WM_TIMER, PM_REMOVE)) {
      shortcuts.on_timer(message.wParam);
    } else {
      Sleep(5);
    }
  }
  EXPECT_EQ(seen,
            (std::vector<platform::KeyState>{platform::KeyState::Pressed, platform::KeyState::Released}));
  DestroyWindow(window);
}

TEST(WindowsSingleInstanceTest, ASecondStartStepsAsideAndWakesTheFirst) {
  const std::string identifier = "com.kestrow.lumen.test" + std::to_string(GetCurrentProcessId());
  int woken = 0;
  InstanceLock first;
  ASSERT_TRUE(first.acquire(identifier, [&woken] { ++woken; }));
  {
    InstanceLock second;
    EXPECT_FALSE(second.acquire(identifier, [] { ADD_FAILURE() << "the second start must not listen"; }));
  }
  const DWORD until = GetTickCount() + 2000;
  while (woken == 0 && GetTickCount() < until) {
    pump_messages();
    Sleep(5);
  }
  EXPECT_EQ(woken, 1);
}

TEST(WindowsAssetsTest, AddressesOfTheAppOriginMapToEmbeddedFiles) {
  const struct {
    const wchar_t* uri;
    const char* path;
  } cases[] = {
      {L"https://lumen.localhost/", "/lumen.html"},
      {L"https://lumen.localhost", "/lumen.html"},
      {L"https://lumen.localhost/assets/app.js?v=2#top", "/assets/app.js"},
      {L"https://lumen.localhost/cmaps/UniJIS%2DUTF16%2DH.bcmap", "/cmaps/UniJIS-UTF16-H.bcmap"},
      {L"https://lumen.localhost.example.com/lumen.html", ""},
      {L"https://example.com/lumen.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_for(c.uri), c.path);
  const std::wstring head = response_headers("text/html; charset=utf-8");
  EXPECT_NE(head.find(L"Content-Type: text/html; charset=utf-8\r\n"), std::wstring::npos);
  EXPECT_NE(head.find(L"Content-Security-Policy: default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "),
            std::wstring::npos);
}

TEST(WindowsFileDialogTest, TheSchoolworkFilterListsEveryExtension) {
  EXPECT_EQ(filter_pattern(features::schoolwork_filter()), L"*.png;*.jpg;*.jpeg;*.heic;*.pdf;*.txt;*.md");
}

TEST(WindowsWindowTest, CloseAndTheSessionEndingAskTheHostInsteadOfEndingAtOnce) {
  auto created = MainWindow::create(nullptr);
  ASSERT_TRUE(created.has_value()) << created.error();
  MainWindow& window = **created;
  int closes = 0, session_ends = 0;
  window.on_close = [&closes] { ++closes; };
  window.on_session_end = [&session_ends] { ++session_ends; };

  SendMessageW(window.hwnd(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(IsWindow(window.hwnd())) << "the window must stay until the page's saves are done";
  // Logging off may go on; only the session really ending asks the host, and a cancelled end asks nothing.
  EXPECT_EQ(SendMessageW(window.hwnd(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(window.hwnd(), WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(session_ends, 0);
  SendMessageW(window.hwnd(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(session_ends, 1);
  EXPECT_EQ(closes, 1);
  pump_messages();
}

TEST(WindowsForegroundTest, ReportsTheForegroundWindowsOwner) {
  HWND window = make_plain_window();
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  pump_messages();
  const platform::ForegroundWindow current = Win32Foreground().current();
  if (current.handle != 0) {
    DWORD owner = 0;
    GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<intptr_t>(current.handle)), &owner);
    EXPECT_EQ(current.process_id, static_cast<int64_t>(owner));
    // A tool window, like the test's own.
    if (current.handle == reinterpret_cast<intptr_t>(window)) EXPECT_FALSE(current.workplace);
  }
  EXPECT_TRUE(is_app_address(L"https://lumen.localhost/lumen.html"));
  EXPECT_FALSE(is_app_address(L"https://lumen.localhostile.com/"));
  DestroyWindow(window);
}

TEST(WindowsForegroundTest, TheShellsHiddenCloakedAndToolWindowsAreNoWorkplace) {
  struct Case {
    WindowTraits traits;
    bool workplace;
  } cases[] = {
      {{L"Notepad"}, true},
      {{L"Chrome_WidgetWin_1"}, true},
      {{L"Shell_TrayWnd"}, false},
      {{L"Shell_SecondaryTrayWnd"}, false},
      {{L"NotifyIconOverflowWindow"}, false},
      {{L"TopLevelWindowForOverflowXamlIsland"}, false},
      {{L"Progman"}, false},
      {{L"WorkerW"}, false},
      {{L"XamlExplorerHostIslandWindow"}, false},
      {{L"Notepad", false}, false},              // invisible
      {{L"Notepad", true, true}, false},         // cloaked
      {{L"Notepad", true, false, true}, false},  // a tool window
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_workplace(c.traits), c.workplace)
        << narrow(c.traits.class_name) << " visible " << c.traits.visible << " cloaked " << c.traits.cloaked
        << " tool " << c.traits.tool_window;
  }
}

TEST(WindowsForegroundTest, TraitsAreReadFromRealWindows) {
  WNDCLASSEXW tray_class{};
  tray_class.cbSize = sizeof tray_class;
  tray_class.lpfnWndProc = DefWindowProcW;
  tray_class.hInstance = GetModuleHandleW(nullptr);
  tray_class.lpszClassName = L"Shell_TrayWnd";
  RegisterClassExW(&tray_class);
  HWND taskbar = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP | WS_VISIBLE, 0, 0, 800, 40, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
  HWND tool = make_plain_window();
  ShowWindow(tool, SW_SHOW);
  HWND hidden = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  WNDCLASSEXW app_class = tray_class;
  app_class.lpszClassName = L"LumenTestApp";
  RegisterClassExW(&app_class);
  HWND app = CreateWindowExW(0, L"LumenTestApp", L"Essay", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(taskbar && tool && hidden && app);
  pump_messages();

  const WindowTraits read = traits_of(taskbar);
  EXPECT_EQ(read.class_name, L"Shell_TrayWnd");
  EXPECT_FALSE(is_workplace(read));
  EXPECT_TRUE(traits_of(tool).tool_window);
  EXPECT_FALSE(is_workplace(traits_of(tool)));
  EXPECT_FALSE(traits_of(hidden).visible);
  EXPECT_TRUE(is_workplace(traits_of(app)));
  for (HWND w : {taskbar, tool, hidden, app}) DestroyWindow(w);
  UnregisterClassW(L"Shell_TrayWnd", GetModuleHandleW(nullptr));
  UnregisterClassW(L"LumenTestApp", GetModuleHandleW(nullptr));
}

TEST(WindowsForegroundTest, ProcessesThisProgramStartedAreItsOwn) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring program(self);
  program = program.substr(0, program.find_last_of(L'\\') + 1) + L"windows_child_standin.exe";
  std::wstring line = L"\"" + program + L"\" hang";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // Without a console: a console host started for the child could outlive it when the child is ended while
  // still starting up, and under Wine it then holds this test's output open until CTest gives up on it.
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                             nullptr, &startup, &child));
  const DWORD self_id = GetCurrentProcessId();
  EXPECT_TRUE(started_by(child.dwProcessId, self_id));
  EXPECT_TRUE(started_by(self_id, self_id));
  EXPECT_FALSE(started_by(self_id, child.dwProcessId));  // a child is not its parent's parent
  EXPECT_FALSE(started_by(child.dwProcessId, 0));
  TerminateProcess(child.hProcess, 1);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
}

// The runtime's registration names its versioned folder; the build number decides whether it is new enough.
TEST(WindowsWebView2LoaderTest, RuntimeFoldersNameTheirBuildAndHoldTheClientLibrary) {
  const struct {
    const wchar_t* folder;
    std::optional<unsigned> build;
  } cases[] = {
      {L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91", 2210u},
      {L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\", 2210u},
      {L"D:/runtime/90.0.818.66", 818u},
      {L"C:\\EdgeWebView\\Application", std::nullopt},
      {L"C:\\EdgeWebView\\120.0.2210", std::nullopt},
      {L"C:\\EdgeWebView\\120.0..91", std::nullopt},
      {L"C:\\EdgeWebView\\120.0.2210.91.1", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_build(c.folder), c.build) << narrow(c.folder);
  EXPECT_EQ(runtime_client_path(L"C:\\R\\120.0.2210.91"),
            L"C:\\R\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  EXPECT_EQ(runtime_client_path(L"C:\\R\\120.0.2210.91\\"),
            L"C:\\R\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

}  // namespace
}  // namespace lumen
