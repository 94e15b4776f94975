// Shortcut text as every platform reads it; the same suite runs on Linux and, cross-built, under Wine.
#include <gtest/gtest.h>

#include "platform/chord.h"

namespace lumen::platform {
namespace {

using Key = Chord::Key;

// A chord is a set of modifier bits, a kind of key and a code, so the order of the modifiers
// leaves no trace in the result.
TEST(Chord, ReadsModifiersInAnyOrderAndOneKey) {
  // The code depends on the kind: 0 for Space, the upper-case character for a letter (v gives
  // 'V'), the character and not its value for a digit ('7'), and the plain number for a function
  // key (F12 gives 12).
  const struct {
    const char* text;
    Chord chord;
  } cases[] = {
      {"Ctrl+Shift+Space", {Chord::kCtrl | Chord::kShift, Key::Space, 0}},
      {"Ctrl+Shift+V", {Chord::kCtrl | Chord::kShift, Key::Letter, 'V'}},
      {"Shift+Control+v", {Chord::kCtrl | Chord::kShift, Key::Letter, 'V'}},
      {"Alt+q", {Chord::kAlt, Key::Letter, 'Q'}},
      {"Super+7", {Chord::kSuper, Key::Digit, '7'}},
      {"Win+Alt+0", {Chord::kSuper | Chord::kAlt, Key::Digit, '0'}},
      {"Ctrl+F1", {Chord::kCtrl, Key::Function, 1}},
      {"F12", {0, Key::Function, 12}},
      {"Ctrl+Alt+Shift+Super+F",
       {Chord::kCtrl | Chord::kAlt | Chord::kShift | Chord::kSuper, Key::Letter, 'F'}},
  };
  for (const auto& c : cases) {
    const auto chord = parse_chord(c.text);
    ASSERT_TRUE(chord.has_value()) << c.text << ": " << chord.error();
    EXPECT_EQ(*chord, c.chord) << c.text;
  }
}

TEST(Chord, RefusesWhatSomePlatformCouldNotName) {
  // The groups are: no key, an empty part beside a plus, an unknown key, a key before the end, two
  // keys, and a modifier given twice, also under two names as in Super+Win. Case is free only for
  // single letters, so ctrl, space and f1 fail. Function keys run from F1 to F12 without leading
  // zeros.
  for (const char* text : {"",
                           "Ctrl",
                           "Ctrl+Shift",
                           "+V",
                           "Ctrl+",
                           "Ctrl++V",
                           "Ctrl+Shift+Banana",
                           "Ctrl+V+Shift",
                           "Ctrl+V+W",
                           "Ctrl+Ctrl+V",
                           "Super+Win+V",
                           "ctrl+V",
                           "Ctrl + V",
                           "Ctrl+space",
                           "Ctrl+/",
                           "Ctrl+Return",
                           "F0",
                           "F01",
                           "F13",
                           "f1",
                           "Ctrl+é"}) {
    const auto chord = parse_chord(text);
    ASSERT_FALSE(chord.has_value()) << '"' << text << '"';
    // The sentence repeats the text exactly as given, so for the empty text it starts with the
    // space.
    EXPECT_EQ(chord.error(), std::string(text) + " is not a shortcut this system knows.");
  }
}

}  // namespace
}  // namespace lumen::platform
