// Plays Lumen for the job test: starts the child stand-in through the product's launcher, passes on the
// process id the child prints, then waits to be killed.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/child_process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto child = lumen::platform::make_system_process_launcher()->start(argv[1], {"pid-hang"});
  if (!child) {
    std::fprintf(stdout, "error %s\n", child.error().c_str());
    return 1;
  }
  std::string line;
  char c = 0;
  while ((*child)->read_stdout(&c, 1).value_or(0) == 1 && c != '\n') line.push_back(c);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  for (;;) Sleep(1000);
}
