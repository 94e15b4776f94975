#include "platform/program.h"

#include <unistd.h>

namespace lumen::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

// POSIX streams carry bytes as they are.
void binary_standard_streams() {}

int64_t current_process_id() {
  return static_cast<int64_t>(::getpid());
}

}  // namespace lumen::platform
