// A child for the process tests: echoes standard input to standard output, writes a line to standard error,
// and exits with the code given as its first argument; "hang" never ends, and "pid-hang" prints its process
// id first.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "pid-hang") == 0) {
    std::printf("%lu\n", GetCurrentProcessId());
    std::fflush(stdout);
  }
  if (argc > 1 && (std::strcmp(argv[1], "hang") == 0 || std::strcmp(argv[1], "pid-hang") == 0)) {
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
