// Every operating-system service the portable backend uses, owned by the host that runs it (the desktop host
// of each platform, or the headless host with fakes where no desktop is needed).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/child_process.h"
#include "platform/credential_store.h"
#include "platform/events.h"
#include "platform/file_dialog.h"
#include "platform/foreground.h"
#include "platform/launcher.h"
#include "platform/shortcuts.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace lumen::platform {

struct Platform {
  std::filesystem::path data_folder;  // where state files live; created on first use
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<Launcher> launcher;
  std::unique_ptr<EventSink> events;
  std::unique_ptr<Displays> displays;
  std::unique_ptr<Window> window;
  std::unique_ptr<Shortcuts> shortcuts;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<FileDialog> file_dialog;
  std::unique_ptr<Foreground> foreground;
  std::unique_ptr<ProcessLauncher> processes;
  // Ends the program with exit code 0 (the tray's quit entry). Runs on the event-loop thread.
  std::function<void()> quit;
  // Queues `work` behind earlier work on the event-loop thread; callable from any thread. Shortcut
  // registrations may only change there. Left empty, the calling thread runs `work` itself (the fakes are
  // thread-safe).
  std::function<void(std::function<void()>)> run_on_event_loop;
};

}  // namespace lumen::platform
