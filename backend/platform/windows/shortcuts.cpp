#include "platform/windows/shortcuts.h"

#include "platform/windows/error.h"

namespace lumen::platform::windows {
namespace {

// Timer ids are the hot key ids moved out of the way of other timers on the same window.
constexpr UINT_PTR kTimerBase = 0x4C00;
// How often a held chord's key is looked at; short enough that acting on release feels immediate.
constexpr UINT kReleasePollMs = 15;

bool key_is_down(UINT key) {
  return (GetAsyncKeyState(static_cast<int>(key)) & 0x8000) != 0;
}

}  // namespace

std::expected<HotKeyChord, std::string> parse_accelerator(const std::string& accelerator) {
  const auto chord = parse_chord(accelerator);
  if (!chord) return std::unexpected(chord.error());
  HotKeyChord hot_key;
  if (chord->modifiers & Chord::kCtrl) hot_key.modifiers |= MOD_CONTROL;
  if (chord->modifiers & Chord::kShift) hot_key.modifiers |= MOD_SHIFT;
  if (chord->modifiers & Chord::kAlt) hot_key.modifiers |= MOD_ALT;
  if (chord->modifiers & Chord::kSuper) hot_key.modifiers |= MOD_WIN;
  switch (chord->key) {
    case Chord::Key::Letter:
    case Chord::Key::Digit:
      hot_key.key = chord->value;  // the virtual-key codes of letters and digits are their upper-case ASCII
      break;
    case Chord::Key::Space:
      hot_key.key = VK_SPACE;
      break;
    case Chord::Key::Function:
      hot_key.key = VK_F1 + (chord->value - 1);
      break;
  }
  return hot_key;
}

Win32Shortcuts::Win32Shortcuts(HWND window) : window_(window) {}

Win32Shortcuts::~Win32Shortcuts() {
  for (const auto& [name, key] : keys_) {
    UnregisterHotKey(window_, key.id);
    KillTimer(window_, kTimerBase + key.id);
  }
}

std::expected<void, std::string> Win32Shortcuts::add(const std::string& accelerator,
                                                     std::function<void(KeyState)> handler) {
  if (keys_.contains(accelerator)) return std::unexpected(accelerator + " is already registered.");
  auto chord = parse_accelerator(accelerator);
  if (!chord) return std::unexpected(chord.error());
  const int id = next_id_++;
  // MOD_NOREPEAT: a held chord is one press, not a stream of them.
  if (!RegisterHotKey(window_, id, chord->modifiers | MOD_NOREPEAT, chord->key)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
      return std::unexpected(accelerator + " is already used by another program");
    return std::unexpected(system_message(error));
  }
  keys_[accelerator] = HotKey{id, *chord, std::move(handler), false};
  return {};
}

std::expected<void, std::string> Win32Shortcuts::remove(const std::string& accelerator) {
  auto it = keys_.find(accelerator);
  if (it == keys_.end()) return {};
  KillTimer(window_, kTimerBase + it->second.id);
  const bool ok = UnregisterHotKey(window_, it->second.id) != FALSE;
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  keys_.erase(it);
  if (!ok) return std::unexpected(system_message(error));
  return {};
}

bool Win32Shortcuts::is_registered(const std::string& accelerator) {
  return keys_.contains(accelerator);
}

void Win32Shortcuts::on_hotkey(int id) {
  for (auto& [name, key] : keys_) {
    if (key.id != id) continue;
    if (key.down) return;
    key.down = true;
    SetTimer(window_, kTimerBase + id, kReleasePollMs, nullptr);
    auto handler = key.handler;  // the handler may remove this very shortcut
    handler(KeyState::Pressed);
    return;
  }
}

void Win32Shortcuts::on_timer(UINT_PTR timer) {
  for (auto& [name, key] : keys_) {
    if (kTimerBase + key.id != timer) continue;
    // Released once the chord's key is up; the modifiers may be let go first or last.
    if (key_is_down(key.chord.key)) return;
    KillTimer(window_, timer);
    key.down = false;
    auto handler = key.handler;
    handler(KeyState::Released);
    return;
  }
  KillTimer(window_, timer);  // the shortcut was removed while held
}

}  // namespace lumen::platform::windows
