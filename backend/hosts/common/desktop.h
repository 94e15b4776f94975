// The desktop host of the platform the program was built for (GTK and WebKitGTK on Linux, Win32 and WebView2
// on Windows); the build picks its hosts/<platform>/host.cpp.
#pragma once

#include <memory>
#include <string>

#include "hosts/common/host.h"

namespace lumen::hosts {

struct DesktopOptions {
  StartOptions start;
  bool automation = false;  // let a WebDriver session drive the web view (tests)
};

// The desktop host for `identifier` (tests give one of their own, so they never meet a running Lumen).
std::unique_ptr<Host> make_desktop_host(const DesktopOptions& options,
                                        std::string identifier = common::kAppIdentifier);

// Runs the application until it quits; answers the exit code.
inline int run_desktop(const DesktopOptions& options) {
  return make_desktop_host(options)->run(options.start);
}

}  // namespace lumen::hosts
