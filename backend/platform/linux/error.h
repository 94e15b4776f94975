// The one place an errno value becomes text. Every failure sentence built from a system error reads alike:
// what we were doing, a colon, then the system's own description.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace lumen::platform::linux_ {

// The system's description of `error` (an errno value). strerror_r, not strerror: calls come from any thread.
inline std::string system_message(int error) {
  char buffer[256];
  // The GNU strerror_r returns the message, which may or may not live in `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

// "`context`: <the system's description of `error`>", with no full stop: the caller ends the sentence.
inline std::string posix_error(std::string_view context, int error) {
  std::string sentence(context);
  sentence += ": ";
  sentence += system_message(error);
  return sentence;
}

}  // namespace lumen::platform::linux_
