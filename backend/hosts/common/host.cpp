#include "hosts/common/host.h"

#include <optional>

#include "features/island.h"
#include "features/outside_window.h"
#include "features/tray_menu.h"
#include "platform/credential_store_factory.h"
#include "platform/data_folder.h"
#include "platform/file_io.h"
#include "platform/launcher.h"
#include "platform/memory_credential_store.h"
#include "platform/program.h"

namespace lumen::hosts {
namespace {

// Each service with one command that cannot answer without it.
struct Needed {
  const char* service;
  const char* command;
  bool (*present)(const platform::Platform&);
};

constexpr Needed kNeeded[] = {
    {"credential store", "save_key", [](const platform::Platform& p) { return p.credentials != nullptr; }},
    {"link launcher", "open_link", [](const platform::Platform& p) { return p.launcher != nullptr; }},
    {"process launcher", "native_action", [](const platform::Platform& p) { return p.processes != nullptr; }},
    {"event channel to the page", "generate",
     [](const platform::Platform& p) { return p.events != nullptr; }},
    {"window", "resize", [](const platform::Platform& p) { return p.window != nullptr; }},
    {"display list", "displays", [](const platform::Platform& p) { return p.displays != nullptr; }},
    {"shortcut facility", "set_context_shortcut",
     [](const platform::Platform& p) { return p.shortcuts != nullptr; }},
    {"file dialog", "choose_files", [](const platform::Platform& p) { return p.file_dialog != nullptr; }},
};

}  // namespace

std::expected<void, std::string> check_platform(const platform::Platform& platform) {
  for (const Needed& needed : kNeeded) {
    if (!needed.present(platform)) {
      return std::unexpected(std::string("This platform offers no ") + needed.service + ", which " +
                             needed.command + " needs.");
    }
  }
  return {};
}

Host::~Host() = default;

std::expected<bool, StartFailure> Host::start(const StartOptions& options) {
  if (auto prepared = prepare_impl(); !prepared) return std::unexpected(prepared.error());

  platform::Platform& p = platform_;
  // Through the platform: on Windows a path built straight from char text would use the ANSI code page.
  p.data_folder = platform::path_from_utf8(options.data_dir);
  if (p.data_folder.empty()) {
    auto folder = platform::default_data_folder();
    if (!folder) return std::unexpected(StartFailure{folder.error()});
    p.data_folder = std::move(*folder);
  }
  if (options.memory_keys) {
    p.credentials = std::make_unique<platform::MemoryCredentialStore>();
  } else {
    p.credentials = platform::make_system_credential_store();
  }
  p.launcher = platform::make_system_launcher();
  p.processes = platform::make_system_process_launcher();
  // Runtime and the command table exist before anything can call them; the backend also points the script
  // runner at the process launcher.
  command_state_ = std::make_unique<CommandState>(p);
  backend_ = std::make_unique<kernel::Backend>(p);
  register_all_commands(*backend_, *command_state_);
  // While the web engine starts: the load changes nothing, so it may run before the instance is claimed.
  if (preloads_history()) {
    backend_->spawn_task([&store = command_state_->state] { store.preload(); });
  }

  auto claimed = claim_instance_impl([this] { features::on_second_start(*backend_); });
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return false;

  if (auto created = create_ui_impl(); !created) return std::unexpected(created.error());
  if (auto complete = check_platform(p); !complete) return std::unexpected(StartFailure{complete.error()});
  return true;
}

std::expected<void, StartFailure> Host::assemble(const StartOptions& options) {
  auto started = start(options);
  if (!started) return std::unexpected(started.error());
  if (!*started) return std::unexpected(StartFailure{"Another instance of the program is running.", 0});
  return {};
}

int Host::run(const StartOptions& options) {
  auto started = start(options);
  if (!started) {
    report_failure_impl(started.error().reason);
    return started.error().exit_code;
  }
  if (!*started) return 0;  // handed over to the running instance
  if (auto loading = load_page_impl(); !loading) {
    report_failure_impl(loading.error().reason);
    return loading.error().exit_code;
  }

  // Setup step. A desktop without a tray still runs the program, and the first placement's failure leaves the
  // window at its configured size until the page's first resize.
  platform_.quit = [this] { quit(0); };
  features::install_tray(*backend_);
  (void)features::place_island(*backend_, features::kInitialIslandWidth, features::kInitialIslandHeight,
                               std::nullopt);
  if (auto foreground = foreground_impl()) {
    features::start_outside_window_watcher(backend_->runtime(), std::move(foreground),
                                           platform::current_process_id());
  }

  // Every way out (the tray's quit entry, a closed window, the session ending) ends the loop here.
  const int status = run_event_loop_impl();
  return finish_impl(status);
}

void Host::quit(int status) {
  quit_impl(status);
}

}  // namespace lumen::hosts
