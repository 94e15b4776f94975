#include "hosts/windows/quit.h"

#include <map>

#include "platform/windows/ui_thread.h"

namespace lumen::hosts::windows {
namespace {

// Timers without a window: the system calls back through the UI thread's message loop.
std::map<UINT_PTR, std::function<void()>>& timers() {
  static std::map<UINT_PTR, std::function<void()>> table;
  return table;
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto found = timers().find(id);
  if (found == timers().end()) return;
  auto work = std::move(found->second);
  timers().erase(found);
  work();
}

features::QuitFlush* console_flush = nullptr;
HANDLE console_done = nullptr;

// Runs on a thread of its own; the process ends when it returns (for a console close, after a few seconds at
// most anyway), so it waits for the UI thread's flush.
BOOL WINAPI on_console(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      platform::windows::run_on_ui([] { console_flush->request(); });
      WaitForSingleObject(console_done, static_cast<DWORD>(features::QuitFlush::kBound.count()) + 1000);
      return TRUE;
    default:
      return FALSE;
  }
}

// Runs the UI thread's messages until the flush is over: the session ends as soon as WM_ENDSESSION returns.
void pump_until_finished(const features::QuitFlush& flush) {
  MSG message;
  while (!flush.finished()) {
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT) == WAIT_FAILED) break;
    while (!flush.finished() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

}  // namespace

std::unique_ptr<features::QuitFlush> install_quit_flush(platform::windows::MainWindow& window,
                                                        Bridge& bridge) {
  features::QuitFlush::Hooks hooks;
  hooks.flush_page = [&bridge](std::function<void()> done) { bridge.flush_page(std::move(done)); };
  hooks.after = [](std::chrono::milliseconds delay, std::function<void()> work) {
    const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(delay.count()), on_timer);
    if (id != 0) timers()[id] = std::move(work);
  };
  hooks.quit = [] {
    if (console_done != nullptr) SetEvent(console_done);
    PostQuitMessage(0);
  };
  auto flush = std::make_unique<features::QuitFlush>(std::move(hooks));
  features::QuitFlush* raw = flush.get();

  window.on_close = [raw] { raw->request(); };
  window.on_session_end = [raw] {
    raw->request();
    pump_until_finished(*raw);
  };
  console_flush = raw;
  console_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console, TRUE);
  return flush;
}

}  // namespace lumen::hosts::windows
