// Running work on the UI thread from any thread. Win32 windows and the web view may only be touched by the
// thread that created them; a hidden window on that thread receives the work.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <string>

namespace lumen::platform::windows {

// Called once on the UI thread before its message loop runs. Fails with the reason when its window cannot be
// made: nothing could then reach the UI thread.
std::expected<void, std::string> init_ui_thread();

// Runs `work` on the UI thread: at once when called there, otherwise posted behind earlier work (work posted
// by one thread runs in the order it was posted).
void run_on_ui(std::function<void()> work);

// Runs `work` on the UI thread and waits until it has run: at once when called there. False, without running
// it, when the UI thread's queue is full. The UI thread must not be waiting for the caller.
bool run_on_ui_and_wait(const std::function<void()>& work);

bool on_ui_thread();

// The UI thread's hidden top-level window: tray notifications, hot keys, timers and the shell's broadcasts
// are delivered to it.
HWND ui_message_window();

// Handles `message` sent to that window (UI thread only). One handler per message.
void on_ui_message(UINT message, std::function<LRESULT(WPARAM, LPARAM)> handler);

}  // namespace lumen::platform::windows
