#include "platform/program.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h builds on the types windows.h declares.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "platform/windows/wide.h"

namespace lumen::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  // The same splitting rules the C runtime applies to argv, on the command line as Windows keeps it.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) {
    // Only when memory runs out; the runtime's argv is then better than nothing.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
  }
  for (int i = 1; i < count; ++i) arguments.push_back(windows::narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

void binary_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::ptrdiff_t read_standard_input(char* buffer, std::size_t size) {
  const unsigned count = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  return _read(_fileno(stdin), buffer, count);
}

void restrict_library_search() {
  // System32 alone: every library Lumen loads by name is a system one; the web engine's is loaded by its full
  // path with its own folder for its dependencies.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int64_t current_process_id() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

}  // namespace lumen::platform
