// One start-up path for every host. The steps all hosts share (data folder, credential store, link and
// process launchers, the backend, the single-instance hand-over, the completeness check, tray, first island
// placement and outside-window watcher, the way out) run in `Host::run`, in one order. A host (the Linux
// desktop, the Windows desktop, the headless JSON-lines host) supplies only what is native to it, through the
// `*_impl` hooks: its window and bridge, shortcut facility, displays, file dialog, single-instance guard and
// event loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/app_identifier.h"
#include "hosts/common/commands.h"
#include "kernel/backend.h"
#include "platform/foreground.h"
#include "platform/platform.h"

namespace lumen::hosts {

// What every host takes from the command line.
struct StartOptions {
  std::string data_dir;      // UTF-8; empty: the platform's data folder
  bool memory_keys = false;  // keys in process memory instead of the system's credential store
};

// Why start-up stopped: one sentence for the user, and the process's exit code.
struct StartFailure {
  std::string reason;
  int exit_code = 1;
};

// Whether `platform` offers every service some command needs. The failure is one sentence naming the first
// missing service and a command that needs it.
std::expected<void, std::string> check_platform(const platform::Platform& platform);

class Host {
 public:
  explicit Host(std::string identifier = common::kAppIdentifier) : identifier_(std::move(identifier)) {}
  virtual ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the program on the calling thread until it ends; answers the exit code. In order:
  //  1. `prepare_impl`: what the host needs before anything else;
  //  2. the data folder, the credential store, the link launcher and the process launcher;
  //  3. the backend (Runtime and the command table), before anything can call it;
  //  4. `claim_instance_impl`: a start while another instance runs hands over to it and ends with 0;
  //  5. `create_ui_impl`: the native services, then the platform is checked for completeness;
  //  6. `load_page_impl`, then the setup step: tray, first island placement, outside-window watcher;
  //  7. `run_event_loop_impl` until `quit`, then `finish_impl`.
  // A failure of any step is told once through `report_failure_impl` and ends the program.
  int run(const StartOptions& options);

  // Steps 1–5 without the setup step or the event loop (a host that requests its page before step 6 has done
  // so, but nothing the page asks is answered without the loop): the platform as `run` would hand it to the
  // backend, checked. For tests, which then look at `platform()` and call the backend.
  std::expected<void, StartFailure> assemble(const StartOptions& options);

  platform::Platform& platform() { return platform_; }
  kernel::Backend& backend() { return *backend_; }
  CommandState& command_state() { return *command_state_; }
  const std::string& identifier() const { return identifier_; }

 protected:
  // Every way out of the program goes through here (the tray's quit entry, a closed window, the session
  // ending), so what must happen before exit has one home: the event loop returns `status` to `run`, which
  // then finishes. Event-loop thread.
  void quit(int status);

  // 1. Checks and process-wide settings the host needs first (a display to draw on, DPI awareness, COM).
  virtual std::expected<void, StartFailure> prepare_impl() { return {}; }
  // 4. Makes this process the program's one instance for `identifier()`. `on_second_start` then runs on the
  // event-loop thread for every later start. Answers false when another instance is running: it has been told
  // to come forward, and this process ends with 0. Hosts without a guard answer true.
  // By value: the hosts that guard keep the handler. NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual std::expected<bool, StartFailure> claim_instance_impl(std::function<void()> /*on_second_start*/) {
    return true;
  }
  // 3. Whether the saved history is loaded as soon as the backend exists, ahead of the page asking for it
  // (StateStore::preload, which changes nothing): a desktop host's page asks once its web engine has started.
  virtual bool preloads_history() const { return false; }
  // 5. Fills `platform()` with the native services: window, events (the bridge to the page), displays,
  // shortcuts (registered empty; commands add their chords), file dialog, tray, and run_on_event_loop. Runs
  // on the thread that then runs the event loop, before it runs; `backend()` exists, the page is not loaded
  // yet.
  virtual std::expected<void, StartFailure> create_ui_impl() = 0;
  // 6. Starts loading the page into the window; from then on the page may call the backend. A host whose web
  // engine starts slowly may request the page earlier (the Linux host does so before step 4): its calls are
  // answered only once the event loop runs.
  virtual std::expected<void, StartFailure> load_page_impl() { return {}; }
  // 6. What the outside-window watcher asks about the desktop's foreground window; none where there is no
  // desktop of other programs (then no watcher runs).
  virtual std::unique_ptr<platform::Foreground> foreground_impl() { return nullptr; }
  // 7. Runs the event loop until `quit_impl` ends it; answers the status it ended with.
  virtual int run_event_loop_impl() = 0;
  // Makes `run_event_loop_impl` return `status`. Event-loop thread.
  virtual void quit_impl(int status) = 0;
  // 7. Ends the program once the event loop has returned; answers the exit code when the host returns at all.
  virtual int finish_impl(int status) { return status; }
  // Tells the user why start-up stopped (`reason` is one sentence).
  virtual void report_failure_impl(const std::string& reason) = 0;

 private:
  std::expected<bool, StartFailure> start(const StartOptions& options);

  std::string identifier_;
  // Declared before the backend, which keeps a reference to it: it outlives the backend's tasks.
  platform::Platform platform_;
  // Declared before the backend too: its tasks read it.
  std::unique_ptr<CommandState> command_state_;
  std::unique_ptr<kernel::Backend> backend_;
};

}  // namespace lumen::hosts
