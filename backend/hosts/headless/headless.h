// The backend without a window: JSON lines on standard input, answers and events as JSON lines on standard
// output. Integration tests, benchmarks and scripts drive the backend this way. It reads only its input; it
// opens no port.
#pragma once

#include <cstdio>
#include <istream>
#include <string>

namespace lumen::main {

struct HeadlessOptions {
  std::string data_dir;       // empty: the platform's data folder
  bool memory_keys = false;   // keys in process memory instead of the system's credential store
  std::string displays;       // the fake displays, "[NAME=]WxH@SCALE+X+Y,…"; empty: one 1920 × 1080 display
};

// Serves calls from `in` until end of input, then waits for running tasks and returns the exit code.
int run_headless(const HeadlessOptions& options, std::istream& in, std::FILE* out);

}  // namespace lumen::main
