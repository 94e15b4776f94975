// The outside-window watcher's reading of the X server, on a private display with no window manager: the
// window manager's _NET_ACTIVE_WINDOW wins when present, else the top-level window holding the keyboard
// focus.
#include <gtest/gtest.h>

#include "platform/linux/foreground.h"

// After GoogleTest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

class ForegroundX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "needs an X display (run under xvfb-run)";
    root_ = DefaultRootWindow(display_);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // A mapped top-level window with a child, claiming `pid` as a desktop program does.
  Window make_window(unsigned long pid, Window* child_out) {
    Window top = XCreateSimpleWindow(display_, root_, 10, 10, 200, 100, 0, 0, 0);
    Window child = XCreateSimpleWindow(display_, top, 5, 5, 50, 20, 0, 0, 0);
    XChangeProperty(display_, top, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display_, top);
    XMapWindow(display_, child);
    XSync(display_, False);
    *child_out = child;
    return top;
  }

  void focus(Window window) {
    // Focus can only go to a viewable window; mapping completes asynchronously without a window manager's
    // help.
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display_, window, &attributes);
      if (attributes.map_state == IsViewable) break;
      XSync(display_, False);
    }
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  Window root_ = 0;
};

TEST_F(ForegroundX11, FallsBackToTheFocusedTopLevelAndPrefersTheWindowManagersAnswer) {
  Window first_child = 0, second_child = 0;
  const Window first = make_window(4242, &first_child);
  const Window second = make_window(5151, &second_child);
  lumen::platform::linux_::X11Foreground foreground;

  // Focus inside a child: the watcher names its top-level window and that window's process.
  focus(first_child);
  auto seen = foreground.current();
  EXPECT_EQ(seen.handle, static_cast<int64_t>(first));
  EXPECT_EQ(seen.process_id, 4242);

  // Focus nowhere: nothing is in front.
  XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
  EXPECT_EQ(foreground.current().handle, 0);

  // A window manager's answer wins over the keyboard focus.
  focus(first_child);
  unsigned long active = second;
  XChangeProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  XSync(display_, False);
  seen = foreground.current();
  EXPECT_EQ(seen.handle, static_cast<int64_t>(second));
  EXPECT_EQ(seen.process_id, 5151);
  XDeleteProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False));
  XSync(display_, False);
}

}  // namespace
