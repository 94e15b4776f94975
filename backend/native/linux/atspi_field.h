// The focused field of another application, read through the accessibility bus (AT-SPI).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "native/linux/x11_window.h"

namespace lumen::native::helper {

// What a paste is compared against. A blocked field carries only `hwnd`, `editable` (false), `blocked` and
// `name`.
struct FieldSnapshot {
  int64_t hwnd = 0;
  int64_t pid = 0;
  std::string runtime;
  std::string selection;
  std::string value;
  bool editable = false;
  std::string name;
  bool blocked = false;
};

// Longest text, in characters, read from a field's selection and whole text.
inline constexpr int kTextLimit = 100000;

// The focused element of the window in front; fails with "No accessible field" when there is none.
std::expected<FieldSnapshot, std::string> take_snapshot(Display* display);

// Compact JSON of a snapshot, in the blocked form when it is blocked.
std::string snapshot_json(const FieldSnapshot& field);

// True for the programs whose fields are never read or typed into: terminals, shells and this program.
bool is_blocked_program(const std::string& name);

}  // namespace lumen::native::helper
