// Building a Windows command line. A child process parses its command line itself, by the C runtime's rules
// (the same as CommandLineToArgvW); quoting every argument by those rules makes each one arrive exactly as
// given.
#pragma once

#include <string>
#include <vector>

namespace lumen::platform::windows {

// One argument as the parser needs it: inner quotes escaped (with the backslashes before them doubled), and
// wrapped in double quotes when it is empty or holds white space.
std::wstring quote_argument(const std::wstring& argument);

// The program and its arguments, each quoted, separated by spaces.
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace lumen::platform::windows
