#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "main/headless.h"

namespace {

int usage() {
  std::fputs(
      "Usage: lumen --headless [--data-dir DIR] [--keys memory]\n"
      "  --headless        serve the command table as JSON lines on standard input and output\n"
      "  --data-dir DIR    keep the state files in DIR instead of the user's data folder\n"
      "  --keys memory     keep API keys in memory for this run instead of the system's keyring\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumen::main::HeadlessOptions options;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--keys" && i + 1 < argc && std::strcmp(argv[i + 1], "memory") == 0) {
      options.memory_keys = true;
      ++i;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      return usage();
    }
  }
  if (!headless) {
    std::fputs("Lumen: this build has no desktop window yet; serving the headless host on standard input.\n",
               stderr);
  }
  std::ios::sync_with_stdio(false);
  return lumen::main::run_headless(options, std::cin, stdout);
}
