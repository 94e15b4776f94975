// The backend without a window: JSON lines on standard input, answers and events as JSON lines on standard
// output. Integration tests, benchmarks and scripts drive the backend this way. It reads only its input; it
// opens no port.
#pragma once

#include <cstdio>
#include <istream>
#include <memory>
#include <string>

#include "hosts/common/host.h"

namespace lumen::hosts {

struct HeadlessOptions {
  StartOptions start;
  std::string displays;  // the fake displays, "[NAME=]WxH@SCALE+X+Y,…"; empty: one 1920 × 1080 display
};

// The headless host: its event loop serves calls from `in` until end of input, then waits for running tasks.
std::unique_ptr<Host> make_headless_host(const HeadlessOptions& options, std::istream& in, std::FILE* out);

// Runs the headless host; answers the exit code.
inline int run_headless(const HeadlessOptions& options, std::istream& in, std::FILE* out) {
  return make_headless_host(options, in, out)->run(options.start);
}

}  // namespace lumen::hosts
