// A child for the process tests: echoes standard input to standard output, writes a line to standard error,
// and exits with the code given as its first argument; "hang" never ends, and "pid-hang" prints its process
// id first. "spawn-hang" and "spawn-exit" first start a "pid-hang" copy of this program on the same standard
// handles (so the copy's process id arrives on our standard output, and the copy holds our pipes too), then
// never end or exit at once.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool start_lingering_copy() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" pid-hang";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION copy{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &copy))
    return false;
  CloseHandle(copy.hThread);
  CloseHandle(copy.hProcess);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "spawn-hang") == 0 || std::strcmp(mode, "spawn-exit") == 0) {
    if (!start_lingering_copy()) return 2;
    if (std::strcmp(mode, "spawn-exit") == 0) return 0;
    for (;;) Sleep(1000);
  }
  if (std::strcmp(mode, "pid-hang") == 0) {
    std::printf("%lu\n", GetCurrentProcessId());
    std::fflush(stdout);
  }
  if (std::strcmp(mode, "hang") == 0 || std::strcmp(mode, "pid-hang") == 0) {
    for (;;) Sleep(1000);
  }
  std::string input;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, got);
  std::fwrite(input.data(), 1, input.size(), stdout);
  for (int i = 2; i < argc; ++i) std::fprintf(stdout, "[%s]", argv[i]);
  std::fputs("to stderr", stderr);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
