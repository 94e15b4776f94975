// Force-included into the portable suites that run in the Windows build: the few POSIX calls they make, in
// Windows' terms, and Winsock started before the in-test HTTP server opens its first socket.
#pragma once

#include <winsock2.h>

#include <cstdlib>

inline int setenv(const char* name, const char* value, int) {
  return _putenv_s(name, value);
}
// An empty value removes the variable.
inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}

namespace lumen::testing {
inline const int winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data);
}();
}  // namespace lumen::testing
