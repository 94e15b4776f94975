// Stands in for the native child in runner tests, misbehaving on purpose. The first argument picks the
// behaviour; replies are written exactly as given, so the tests see the bytes the runner sees.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string read_input() {
  return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "reply") {  // prints argv[2] after reading the whole request
    read_input();
    out(argc > 2 ? argv[2] : "");
    return 0;
  }
  if (mode == "echo") {  // the request, as received, inside a reply
    out("{\"request\":" + read_input() + "}");
    return 0;
  }
  if (mode == "split") {  // what came before the first NUL, and the request after it
    const std::string input = read_input();
    const size_t nul = input.find('\0');
    if (nul == std::string::npos) return 3;
    out("{\"before\":\"" + input.substr(0, nul) + "\",\"request\":" + input.substr(nul + 1) + "}");
    return 0;
  }
  if (mode == "fail") {  // argv[2] on standard error, then exit code 1
    read_input();
    const std::string errors = argc > 2 ? argv[2] : "";
    std::fwrite(errors.data(), 1, errors.size(), stderr);
    return 1;
  }
  if (mode == "exit") {
    read_input();
    return argc > 2 ? std::atoi(argv[2]) : 1;
  }
  if (mode == "hang") {  // never reads, never answers, never exits on its own
    for (;;) pause();
  }
  if (mode == "big") {  // a reply far larger than a pipe buffer
    read_input();
    out("{\"text\":\"" + std::string(1 << 20, 'x') + "\"}\n");
    return 0;
  }
  if (mode == "noisy") {  // fills standard error well past a pipe buffer before answering
    read_input();
    std::string noise(1 << 20, 'e');
    std::fwrite(noise.data(), 1, noise.size(), stderr);
    out("{\"status\":\"ok\"}");
    return 0;
  }
  if (mode == "deaf") {  // closes its input without reading it, then answers
    ::close(0);
    out("{\"status\":\"ok\"}");
    return 0;
  }
  if (mode == "linger") {  // answers and exits, leaving a program behind that keeps the output pipe open
    read_input();
    const pid_t left = fork();
    if (left == 0) {
      // Ends by itself, so a runner that waits for the pipe does finish (late) rather than hang the suite.
      sleep(30);
      _exit(0);
    }
    out("{\"left\":" + std::to_string(left) + "}");
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
