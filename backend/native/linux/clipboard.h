// The X11 clipboard as the text actions need it: a copy of everything the current owner offers, serving such
// a copy (or pasted text) as the owner, and the stand-in for a clipboard sequence number. Include after the
// JSON headers: Xlib's macros break them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "native/linux/x11_window.h"

namespace lumen::native::helper {

// One target as its owner answered it: the property's type and element size, and the bytes as Xlib holds
// them.
struct ClipTarget {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;
};

struct ClipboardCopy {
  bool empty = true;  // nobody owned the clipboard
  std::vector<ClipTarget> targets;
};

// Every target the owner offers, read byte for byte (incremental transfers included).
std::expected<ClipboardCopy, std::string> read_clipboard(Display* display);

// Text offered under the usual text targets.
ClipboardCopy text_content(const std::string& text);

// The backup record for a copy; nullopt when some of its data cannot be described in it.
std::optional<std::string> backup_json(const ClipboardCopy& copy, uint32_t sequence);
// The copy a backup record describes; fails with "Unsupported clipboard format" for an unknown kind.
std::expected<ClipboardCopy, std::string> copy_from_backup(const common::JsonValue& backup);

// Stands in for the clipboard sequence number: 0 when nobody owns the clipboard, the ownership time our own
// owners carry on their window, nullopt for any other owner.
std::optional<uint32_t> clipboard_sequence(Display* display);

// Owns CLIPBOARD on a window of its own and serves `content`, counting ownership changes by other clients.
class SelectionOwner {
 public:
  SelectionOwner(Display* display, ClipboardCopy content);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  // Takes the clipboard at a real server time and returns that time. `stamped` marks the window with it, so
  // clipboard_sequence() knows this owner as ours.
  std::expected<uint32_t, std::string> take(bool stamped = true);
  // Serves requests until `deadline`; false once another client took the clipboard.
  bool serve_until(std::chrono::steady_clock::time_point deadline);
  // Serves until the clipboard is lost.
  void serve_forever();
  // Ownership changes by other clients since take(), and whether we still own it.
  int changes_by_others() const { return others_; }
  bool owns() const { return owned_; }
  Window window() const { return window_; }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    const ClipTarget* data;
    size_t offset;
    std::chrono::steady_clock::time_point deadline;
  };
  void handle(XEvent& event);
  void answer(const XSelectionRequestEvent& request);
  void continue_transfer(Window requestor, Atom property);

  Display* display_;
  ClipboardCopy content_;
  Window window_ = 0;
  Atom clipboard_, targets_, timestamp_, incr_, stamp_, multiple_;
  std::map<Atom, size_t> by_target_;
  uint32_t owned_at_ = 0;
  bool owned_ = false;
  int others_ = 0;
  int fixes_event_base_ = -1;
  size_t chunk_ = 0;
  std::vector<Transfer> transfers_;
};

// Hands `content` to a background process that owns and serves the clipboard after this helper exits. With
// `expected_owner` it takes the clipboard only while that window still owns it (None: nobody does); without,
// from whoever has it. `stamped` as for SelectionOwner::take. Returns the ownership time, or nullopt when the
// clipboard had changed hands.
std::expected<std::optional<uint32_t>, std::string> serve_in_background(const ClipboardCopy& content,
                                                                        std::optional<Window> expected_owner,
                                                                        bool stamped = true);

// Holds the student's clipboard while a paste has it. Started before the clipboard is touched, in a
// background process of its own: if the helper ends before handing over (the runner's time limit, a crash),
// the keeper puts the copy back by itself, so at every moment the student has either their clipboard or its
// keeper. A clipboard that another program took meanwhile is never overwritten.
class ClipboardKeeper {
 public:
  // `display` is the helper's connection (the keeper uses one of its own); `paste_window` is the window the
  // helper will own the clipboard with. Returns once the keeper watches the clipboard.
  static std::expected<ClipboardKeeper, std::string> start(Display* display, const ClipboardCopy& content,
                                                           Window paste_window);
  ClipboardKeeper(ClipboardKeeper&& other) noexcept;
  ClipboardKeeper& operator=(ClipboardKeeper&&) = delete;
  ~ClipboardKeeper();  // dismisses a keeper that was told nothing

  // Puts the copy back while the clipboard is still the paste's (owned by `paste_window` or by nobody, and by
  // no other client in between); the keeper then serves it. The ownership time, or nullopt when the clipboard
  // had changed hands.
  std::expected<std::optional<uint32_t>, std::string> restore();
  // The keeper leaves without touching the clipboard.
  void dismiss();

 private:
  ClipboardKeeper(int command, int report) : command_(command), report_(report) {}
  int command_ = -1;
  int report_ = -1;
};

}  // namespace lumen::native::helper
