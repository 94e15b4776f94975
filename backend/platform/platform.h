// Every operating-system service the portable backend uses, owned by the host that runs it (the desktop host
// of each platform, or the headless host with fakes where no desktop is needed).
//
// Which services are members here and which are plain functions chosen by the build:
// - A member of `Platform` is a service whose implementation the host chooses for each run: the desktop hosts
//   give the OS's, the headless host and the tests give fakes (platform/fake/) or a stand-in (keys in
//   memory), and some exist only once start-up has made them (the window, the tray). Portable code reaches
//   them only through the `Platform` it was handed, and checks for the ones a host may leave out.
// - A function or class declared in platform/*.h and defined once per platform (platform/linux/,
//   platform/windows/, picked by backend/CMakeLists.txt, never by #ifdef) is a service every run of a build
//   uses in the same way, which its tests exercise for real against real resources (files in a temporary
//   folder, a server on 127.0.0.1): the durable file primitives, the default data folder, the HTTP client,
//   IDNA (declared beside its one caller, common/url_internal.h), crash-dump opt-out, the program's arguments
//   and streams, the system credential store's factory.
// A service moves into `Platform` the day a test or a host needs a different one in the same build.
//
// Threads: "event-loop thread" is the thread that runs the host's event loop (the UI thread of the desktop
// hosts); each interface says, per method, which threads may call it. Callbacks a service is given run on the
// event-loop thread unless the method says otherwise.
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
