#include "platform/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumen::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

// POSIX streams carry bytes as they are. A pipe on standard input is widened so that a line of tens of
// megabytes crosses in few hand-overs between the writer and this process (each waits for the other to be
// scheduled).
void binary_standard_streams() {
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
}

std::ptrdiff_t read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void restrict_library_search() {}

int64_t current_process_id() {
  return static_cast<int64_t>(::getpid());
}

}  // namespace lumen::platform
