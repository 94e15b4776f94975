// The paste queue on the real X11 shortcut facility: the chord typed through XTest on a private display, the
// release detected by the grab, and the chord handed back to other programs from the event loop once the last
// item is pasted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "native/paste_queue.h"
#include "test_support.h"

// X11 defines macros such as None and Bool, so its headers come after everything else.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/linux/shortcuts.h"
#include "platform/linux/ui_thread.h"

namespace lumen {
namespace {

// A second client, as another program on the desktop would be.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* display() { return display_; }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void chord_down() {
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_v, true);
  }
  void chord_up() {
    key(XK_v, false);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
  }
  // Whether this client could take Ctrl+Shift+V itself (it gives the grab back at once).
  bool can_grab_chord() {
    static bool refused;
    refused = false;
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused = true;
      return 0;
    });
    const int keycode = XKeysymToKeycode(display_, XK_v);
    const ::Window root = DefaultRootWindow(display_);
    XGrabKey(display_, keycode, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XUngrabKey(display_, keycode, ControlMask | ShiftMask, root);
    XSync(display_, False);
    XSetErrorHandler(old);
    return !refused;
  }

 private:
  Display* display_;
};

class PasteQueueX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display";
    folder = testing::make_temp_folder();
    platform = platform::fake::make_fake_platform(folder);
    platform.shortcuts = std::make_unique<platform::linux_::X11Shortcuts>();
    platform.run_on_event_loop = [](std::function<void()> work) {
      platform::linux_::run_on_ui(std::move(work));
    };
    commands = std::make_unique<hosts::CommandState>(platform);
    backend = std::make_unique<kernel::Backend>(platform);
    hosts::register_all_commands(*backend, *commands);
    ASSERT_NE(keyboard.display(), nullptr);
  }
  void TearDown() override {
    backend.reset();
    std::filesystem::remove_all(folder);
  }

  // Lets the event loop read everything the server has sent so far, without waiting for more.
  void drain() {
    XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Runs the event loop until `done` holds; the bound only turns a fault into a failure instead of a hang.
  template <typename F>
  bool run_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
  }
  bool registered() { return platform.shortcuts->is_registered(native::kPasteShortcut); }

  std::filesystem::path folder;
  platform::Platform platform;
  std::unique_ptr<hosts::CommandState> commands;
  std::unique_ptr<kernel::Backend> backend;
  Keyboard keyboard;
};

TEST_F(PasteQueueX11, TheChordPastesOnReleaseAndIsGivenBackAfterTheLastItem) {
  std::atomic<int> pastes{0};
  auto paste = [&](const std::string&) -> kernel::Reply {
    ++pastes;
    return std::string(R"({"canRestore":false,"confirmed":false,"status":"Paste sent"})");
  };
  ASSERT_TRUE(native::set_queue(*backend, {{"a", "A"}, {"b", "B"}}, true, "s", paste));
  EXPECT_FALSE(keyboard.can_grab_chord());

  // Held down, the chord pastes nothing.
  keyboard.chord_down();
  drain();
  backend->wait_for_tasks();
  EXPECT_EQ(pastes.load(), 0);
  EXPECT_EQ(backend->runtime().paste_queue.with([](kernel::PasteQueue& q) { return q.items.size(); }), 2u);
  keyboard.chord_up();
  ASSERT_TRUE(run_until([&] { return pastes.load() == 1; }));
  backend->wait_for_tasks();
  EXPECT_TRUE(registered());

  // Letting go of the modifiers before the key is still one release.
  keyboard.key(XK_Control_L, true);
  keyboard.key(XK_Shift_L, true);
  keyboard.key(XK_v, true);
  keyboard.key(XK_Shift_L, false);
  keyboard.key(XK_Control_L, false);
  keyboard.key(XK_v, false);
  ASSERT_TRUE(run_until([&] { return pastes.load() == 2; }));
  backend->wait_for_tasks();
  ASSERT_TRUE(run_until([&] { return !registered(); }));
  EXPECT_TRUE(keyboard.can_grab_chord());

  auto& events = static_cast<platform::fake::RecordingEvents&>(*platform.events);
  EXPECT_EQ(events.events().size(), 2u);
}

}  // namespace
}  // namespace lumen
