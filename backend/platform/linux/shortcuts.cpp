#include "platform/linux/shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace lumen::platform::linux_ {
namespace {

// A passive grab matches the modifier state exactly, so Caps Lock and Num Lock (Mod2) would each hide the
// chord; the chord is grabbed once per combination of them.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kLockBits = LockMask | Mod2Mask;

}  // namespace

X11Shortcuts::X11Shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    display_ = gdk_x11_display_get_xdisplay(display);
    root_ = DefaultRootWindow(display_);
    // A held chord then repeats as presses only, with one release at the end, so "act on release" fires once.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    gdk_window_add_filter(nullptr, filter, this);
  }
}

X11Shortcuts::~X11Shortcuts() {
  if (display_ == nullptr) return;
  gdk_window_remove_filter(nullptr, filter, this);
  for (const auto& [name, grab] : grabs_) ungrab(grab.chord);
}

std::expected<X11Shortcuts::Grabbed, std::string> X11Shortcuts::parse(const std::string& accelerator) const {
  const auto chord = parse_chord(accelerator);
  if (!chord) return std::unexpected(chord.error());
  Grabbed grabbed;
  if (chord->modifiers & Chord::kCtrl) grabbed.modifiers |= ControlMask;
  if (chord->modifiers & Chord::kShift) grabbed.modifiers |= ShiftMask;
  if (chord->modifiers & Chord::kAlt) grabbed.modifiers |= Mod1Mask;
  if (chord->modifiers & Chord::kSuper) grabbed.modifiers |= Mod4Mask;
  KeySym sym = NoSymbol;
  switch (chord->key) {
    case Chord::Key::Letter:
      sym = XK_a + (chord->value - 'A');  // a grab names the unshifted symbol
      break;
    case Chord::Key::Digit:
      sym = XK_0 + (chord->value - '0');
      break;
    case Chord::Key::Space:
      sym = XK_space;
      break;
    case Chord::Key::Function:
      sym = XK_F1 + (chord->value - 1);
      break;
  }
  grabbed.keycode = XKeysymToKeycode(display_, sym);
  if (grabbed.keycode == 0) return std::unexpected("The keyboard has no key for " + accelerator + ".");
  return grabbed;
}

std::expected<void, std::string> X11Shortcuts::add(const std::string& accelerator,
                                                   std::function<void(KeyState)> handler) {
  if (display_ == nullptr) return std::unexpected(std::string("system-wide shortcuts need an X11 desktop"));
  if (grabs_.contains(accelerator)) return std::unexpected(accelerator + " is already registered.");
  auto chord = parse(accelerator);
  if (!chord) return std::unexpected(chord.error());
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned int locks : kLockVariants) {
    XGrabKey(display_, chord->keycode, chord->modifiers | locks, root_, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display_, False);
  // Another client holding any of the combinations makes the server answer BadAccess.
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    ungrab(*chord);
    return std::unexpected(accelerator + " is already used by another program");
  }
  grabs_[accelerator] = Grab{*chord, std::move(handler), false};
  return {};
}

void X11Shortcuts::ungrab(const Grabbed& chord) {
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned int locks : kLockVariants)
    XUngrabKey(display_, chord.keycode, chord.modifiers | locks, root_);
  XSync(display_, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

std::expected<void, std::string> X11Shortcuts::remove(const std::string& accelerator) {
  auto it = grabs_.find(accelerator);
  if (it == grabs_.end()) return {};
  ungrab(it->second.chord);
  grabs_.erase(it);
  return {};
}

bool X11Shortcuts::is_registered(const std::string& accelerator) {
  return grabs_.contains(accelerator);
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<X11Shortcuts*>(self_ptr);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  if (event->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
  for (auto& [name, grab] : self->grabs_) {
    if (static_cast<int>(event->xkey.keycode) != grab.chord.keycode) continue;
    if (event->type == KeyPress) {
      if ((event->xkey.state & ~kLockBits) != grab.chord.modifiers) continue;
      if (grab.down) return GDK_FILTER_REMOVE;  // auto-repeat of a held chord
      grab.down = true;
      auto handler = grab.handler;  // the handler may remove this very grab
      handler(KeyState::Pressed);
    } else {
      // The modifiers may already be up (state 0): a release is matched by its key alone.
      if (!grab.down) continue;
      grab.down = false;
      auto handler = grab.handler;
      handler(KeyState::Released);
    }
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace lumen::platform::linux_
