// A keyboard shortcut as every platform reads it: the same accelerator text is accepted, or refused with the
// same sentence, on each, and only the mapping to the system's own key codes is per platform.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumen::platform {

struct Chord {
  enum Modifier : uint8_t { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };
  enum class Key : uint8_t { Letter, Digit, Space, Function };

  uint8_t modifiers = 0;  // Modifier bits
  Key key = Key::Space;
  // Letter: 'A'–'Z'; Digit: '0'–'9'; Function: 1–12 (F1–F12); Space: 0.
  uint8_t value = 0;

  bool operator==(const Chord&) const = default;
};

// Reads "Ctrl+Shift+Space"-style text: modifiers (Ctrl or Control, Shift, Alt, Super or Win) in any order,
// then one key (a letter in either case, a digit, Space, F1–F12), joined by '+'. Words are matched exactly; a
// modifier named twice, a second key, an empty part or a key this program cannot name on every platform fail
// with one sentence.
std::expected<Chord, std::string> parse_chord(std::string_view accelerator);

}  // namespace lumen::platform
