#include "platform/chord.h"

#include <optional>

namespace lumen::platform {
namespace {

std::optional<uint8_t> modifier_named(std::string_view word) {
  if (word == "Ctrl" || word == "Control") return Chord::kCtrl;
  if (word == "Shift") return Chord::kShift;
  if (word == "Alt") return Chord::kAlt;
  if (word == "Super" || word == "Win") return Chord::kSuper;
  return std::nullopt;
}

std::optional<Chord> key_named(std::string_view word) {
  if (word == "Space") return Chord{};
  if (word.size() == 1) {
    const char c = word[0];
    if (c >= 'a' && c <= 'z') return Chord{0, Chord::Key::Letter, static_cast<uint8_t>(c - 'a' + 'A')};
    if (c >= 'A' && c <= 'Z') return Chord{0, Chord::Key::Letter, static_cast<uint8_t>(c)};
    if (c >= '0' && c <= '9') return Chord{0, Chord::Key::Digit, static_cast<uint8_t>(c)};
    return std::nullopt;
  }
  if (word.size() <= 3 && word[0] == 'F') {
    int n = 0;
    for (char c : word.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (word[1] == '0' || n < 1 || n > 12) return std::nullopt;
    return Chord{0, Chord::Key::Function, static_cast<uint8_t>(n)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Chord, std::string> parse_chord(std::string_view accelerator) {
  const auto refused = [&] {
    return std::unexpected(std::string(accelerator) + " is not a shortcut this system knows.");
  };
  uint8_t modifiers = 0;
  std::optional<Chord> key;
  size_t start = 0;
  while (true) {
    const size_t end = accelerator.find('+', start);
    const std::string_view word =
        accelerator.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The key comes last: anything after it, or a second key, is refused.
    if (word.empty() || key) return refused();
    if (const std::optional<uint8_t> modifier = modifier_named(word)) {
      if ((modifiers & *modifier) != 0) return refused();
      modifiers |= *modifier;
    } else {
      key = key_named(word);
      if (!key) return refused();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!key) return refused();
  key->modifiers = modifiers;
  return *key;
}

}  // namespace lumen::platform
