// The desktop application of the platform the program was built for: window, web view, tray, shortcuts.
#pragma once

#include <string>

namespace lumen::platform {

struct DesktopOptions {
  std::string data_dir;      // empty: the platform's data folder
  bool memory_keys = false;  // keys in process memory instead of the system's credential store
  bool automation = false;   // let a WebDriver session drive the web view (tests)
};

// Runs the application until it quits; answers the exit code.
int run_desktop(const DesktopOptions& options, int argc, char** argv);

}  // namespace lumen::platform
