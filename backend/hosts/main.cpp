#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "hosts/common/desktop.h"
#include "hosts/headless/headless.h"
#include "platform/crash_dumps.h"
#include "platform/program.h"

namespace {

int usage(int status) {
  std::fputs(
      "Usage: lumen [--data-dir DIR] [--keys memory] [--automation]\n"
      "       lumen --headless [--data-dir DIR] [--keys memory] [--displays SPEC]\n"
      "  --headless        serve the command table as JSON lines on standard input and output, without a "
      "window\n"
      "  --data-dir DIR    keep the state files in DIR instead of the user's data folder\n"
      "  --keys memory     keep API keys in memory for this run instead of the system's keyring\n"
      "  --displays SPEC   headless only: the displays to pretend, [NAME=]WxH@SCALE+X+Y separated by commas\n"
      "                    (physical pixels; the first is primary), e.g. "
      "2560x1440@1.5+0+0,1920x1080@1+2560+0\n"
      "  --automation      let a WebDriver session (WebKitWebDriver) drive the window; for tests\n",
      status == 0 ? stdout : stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  lumen::platform::restrict_library_search();
  // Before any key is read; a process that cannot be kept out of dumps still runs.
  (void)lumen::platform::keep_out_of_crash_dumps();
  lumen::hosts::StartOptions start;
  std::string displays;
  bool headless = false;
  bool automation = false;
  const std::vector<std::string> args = lumen::platform::program_arguments(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--data-dir" && i + 1 < args.size()) {
      start.data_dir = args[++i];
    } else if (arg == "--keys" && i + 1 < args.size() && args[i + 1] == "memory") {
      start.memory_keys = true;
      ++i;
    } else if (arg == "--displays" && i + 1 < args.size()) {
      displays = args[++i];
    } else if (arg == "--automation") {
      automation = true;
    } else if (arg == "--help" || arg == "-h") {
      return usage(0);
    } else {
      return usage(2);
    }
  }
  if (headless) {
    lumen::platform::binary_standard_streams();
    std::ios::sync_with_stdio(false);
    return lumen::hosts::run_headless({start, displays}, std::cin, stdout);
  }
  return lumen::hosts::run_desktop({start, automation});
}
