// Reads the X11 clipboard the way another application would, incremental (INCR) transfers included.
// Include after the JSON headers: Xlib's macros break them.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

namespace lumen::testing {

// The window is never shown; it exists so that the owner has a property to write the data to. The
// display is borrowed and must outlive the reader.
class ClipboardReader {
 public:
  explicit ClipboardReader(Display* display) : display_(display) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask no PropertyNotify arrives, and incremental reads would time out.
    XSelectInput(display_, window_, PropertyChangeMask);
  }
  ~ClipboardReader() { XDestroyWindow(display_, window_); }

  Window owner() { return XGetSelectionOwner(display_, atom("CLIPBOARD")); }

  // The clipboard converted to `target`, or nullopt when the owner refused or did not answer in 10 s.
  std::optional<std::string> read(const char* target) {
    const Atom property = atom("LUMEN_TEST_READ");
    XConvertSelection(display_, atom("CLIPBOARD"), atom(target), property, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    if (!next(event, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_;
        })) {
      return std::nullopt;
    }
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    std::string bytes = take(property, type);
    // For INCR the property held only a header, and deleting it in take asks the owner to begin.
    // Chunks "ab", "c" and an empty one give "abc".
    if (type != atom("INCR")) return bytes;
    std::string whole;
    for (;;) {
      if (!next(event, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          })) {
        return std::nullopt;
      }
      std::string chunk = take(property, type);
      // No type means no property, whereas the closing chunk has a type and no bytes.
      if (type == None) continue;  // the notification of the header itself
      if (chunk.empty()) return whole;
      whole += chunk;
    }
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Reading also deletes the property, which is the owner's cue to send the next chunk.
  std::string take(Atom property, Atom& type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    type = None;
    XGetWindowProperty(display_, window_, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    std::string out;
    if (data != nullptr) {
      // Xlib returns 32-bit items as longs: three of them take 24 bytes where a long has 8.
      out.assign(reinterpret_cast<char*>(data), count * (format == 32 ? sizeof(long) : format / 8));
      XFree(data);
    }
    return out;
  }

  // Drops events that do not match. The 10 s apply to each wait, so a read in many chunks may take
  // longer overall.
  template <typename Match>
  bool next(XEvent& event, Match match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Xlib may already have queued events that the socket no longer shows, so the queue is
      // emptied before polling.
      while (XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (match(event)) return true;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
    return false;
  }

  Display* display_;
  Window window_;
};

}  // namespace lumen::testing
