// Clipboard backup and restore on X11. The clipboard is whatever its owner answers, so a backup asks the
// owner for every target it lists and keeps the answers byte for byte; putting it back means owning the
// clipboard and answering the same way (x11_clipboard.cpp does that from a process that outlives the helper).
#include "native/linux/clipboard.h"
#include "common/base64.h"
#include "common/utf16.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace lumen::native::helper {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An owner that does not answer within this is treated as gone.
constexpr auto kAnswerLimit = 3s;
// A clipboard bigger than this is not copied into a reply.
constexpr size_t kMaxBackupBytes = 128u << 20;

// Targets that are about the selection rather than its data, or that change it when asked for.
const std::set<std::string> kSkipped = {
    "TARGETS", "TIMESTAMP",        "MULTIPLE",        "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "_GTK_TEXT_BUFFER_CONTENTS"};

Atom atom(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

std::string atom_name(Display* display, Atom value) {
  if (value == None) return {};
  char* name = XGetAtomName(display, value);
  std::string out = name != nullptr ? name : "";
  if (name != nullptr) XFree(name);
  return out;
}

// Waits for an event that `match` accepts, dropping others; false at the deadline.
template <typename Match>
bool wait_event(Display* display, XEvent& event, Clock::time_point deadline, Match match) {
  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (match(event)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long>(left, 100)));
  }
}

size_t unit_size(int format) {
  return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

struct Property {
  bool exists = false;
  Atom type = None;
  int format = 8;
  std::string bytes;
};

Property take_property(Display* display, Window window, Atom property) {
  Property out;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return out;
    }
    if (type == None) {
      if (data != nullptr) XFree(data);
      return out;
    }
    out.exists = true;
    out.type = type;
    out.format = format;
    const size_t size = count * unit_size(format);
    if (data != nullptr) {
      out.bytes.append(reinterpret_cast<const char*>(data), size);
      XFree(data);
    }
    // Offsets count 32-bit units of the property's own bytes.
    offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
    if (after == 0) break;
  }
  XDeleteProperty(display, window, property);
  return out;
}

// One conversion of the clipboard into `target`: nullopt when the owner refused it.
std::expected<std::optional<Property>, std::string> convert(Display* display, Window window, Atom clipboard,
                                                            Atom target, Atom property, size_t& total) {
  XConvertSelection(display, clipboard, target, property, window, CurrentTime);
  XFlush(display);
  XEvent event;
  if (!wait_event(display, event, Clock::now() + kAnswerLimit, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.target == target;
      })) {
    return std::unexpected(std::string("The clipboard owner did not answer"));
  }
  if (event.xselection.property == None) return std::optional<Property>();
  Property head = take_property(display, window, property);
  if (!head.exists) return std::optional<Property>();
  if (head.type != atom(display, "INCR")) {
    total += head.bytes.size();
    if (total > kMaxBackupBytes) return std::unexpected(std::string("The clipboard is too large"));
    return std::optional<Property>(std::move(head));
  }
  // Incremental: each chunk arrives as a new value of the property after we deleted the previous one. Reading
  // whatever is there on every notification makes a notification left over from the INCR header harmless.
  Property whole;
  whole.exists = true;
  for (;;) {
    if (!wait_event(display, event, Clock::now() + kAnswerLimit, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                 e.xproperty.state == PropertyNewValue;
        })) {
      return std::unexpected(std::string("The clipboard owner stopped answering"));
    }
    Property chunk = take_property(display, window, property);
    if (!chunk.exists) continue;
    if (chunk.bytes.empty()) break;
    whole.type = chunk.type;
    whole.format = chunk.format;
    whole.bytes += chunk.bytes;
    total += chunk.bytes.size();
    if (total > kMaxBackupBytes) return std::unexpected(std::string("The clipboard is too large"));
  }
  return std::optional<Property>(std::move(whole));
}

bool is_text_type(const std::string& target, const std::string& type) {
  return type == "UTF8_STRING" || type == "STRING" || type == "TEXT" || target.starts_with("text/");
}

}  // namespace

std::expected<ClipboardCopy, std::string> read_clipboard(Display* display) {
  ClipboardCopy copy;
  const Atom clipboard = atom(display, "CLIPBOARD");
  if (XGetSelectionOwner(display, clipboard) == None) return copy;
  copy.empty = false;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  const Atom property = atom(display, "LUMEN_CLIPBOARD_COPY");
  size_t total = 0;
  std::expected<ClipboardCopy, std::string> result = copy;

  std::vector<Atom> wanted;
  auto listed = convert(display, window, clipboard, atom(display, "TARGETS"), property, total);
  if (!listed) {
    result = std::unexpected(listed.error());
  } else {
    if (*listed && (*listed)->format == 32) {
      const auto& bytes = (*listed)->bytes;
      for (size_t i = 0; i + sizeof(long) <= bytes.size(); i += sizeof(long)) {
        long value = 0;
        std::memcpy(&value, bytes.data() + i, sizeof value);
        const Atom target = static_cast<Atom>(value);
        if (target != None && std::find(wanted.begin(), wanted.end(), target) == wanted.end()) {
          wanted.push_back(target);
        }
      }
    } else {
      // Old clients answer text without listing their targets.
      wanted = {atom(display, "UTF8_STRING"), XA_STRING};
    }
    total = 0;
    for (Atom target : wanted) {
      const std::string name = atom_name(display, target);
      if (name.empty() || kSkipped.contains(name)) continue;
      auto data = convert(display, window, clipboard, target, property, total);
      if (!data) {
        result = std::unexpected(data.error());
        break;
      }
      if (!*data) continue;  // refused: nothing to keep, as data that is not there
      result->targets.push_back(
          {name, atom_name(display, (*data)->type), (*data)->format, std::move((*data)->bytes)});
    }
  }
  XDestroyWindow(display, window);
  XFlush(display);
  return result;
}

ClipboardCopy text_content(const std::string& text) {
  ClipboardCopy copy;
  copy.empty = false;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"}) {
    // STRING is Latin-1 by the protocol; clients asking for it in practice accept UTF-8 bytes, as the
    // desktop's own clipboard tools give them.
    copy.targets.push_back({target, std::string(target) == "TEXT" ? "UTF8_STRING" : target, 8, text});
  }
  return copy;
}

std::optional<std::string> backup_json(const ClipboardCopy& copy, uint32_t sequence) {
  std::string formats;
  for (const auto& entry : copy.targets) {
    // 16- and 32-bit data (atoms, window and pixmap ids) only means something on this server, now.
    if (entry.format != 8) return std::nullopt;
    std::string kind, data;
    if (is_text_type(entry.target, entry.type) && common::to_valid_utf8(entry.bytes) == entry.bytes) {
      kind = "text", data = common::quote(entry.bytes);
    } else if (entry.target == "image/png") {
      kind = "bitmap", data = common::quote(common::base64_encode(entry.bytes));
    } else {
      kind = "bytes", data = common::quote(common::base64_encode(entry.bytes));
    }
    if (!formats.empty()) formats += ',';
    formats += "{\"data\":";
    formats += data;
    formats += ",\"format\":";
    formats += common::quote(common::to_valid_utf8(entry.target));
    formats += ",\"kind\":\"";
    formats += kind;
    formats += '"';
    if (entry.type != entry.target)
      formats += ",\"type\":" + common::quote(common::to_valid_utf8(entry.type));
    formats += '}';
  }
  return "{\"empty\":" + std::string(copy.empty ? "true" : "false") + ",\"formats\":[" + formats +
         "],\"sequence\":" + std::to_string(sequence) + "}";
}

std::expected<ClipboardCopy, std::string> copy_from_backup(const common::JsonValue& backup) {
  ClipboardCopy copy;
  const auto* empty = common::find_member(backup, "empty");
  copy.empty = empty != nullptr && empty->IsBool() && empty->GetBool();
  const auto* formats = common::find_member(backup, "formats");
  if (formats == nullptr || !formats->IsArray()) return copy;
  for (const auto& entry : formats->GetArray()) {
    auto text = [&](std::string_view name) { return std::string(common::string_member(entry, name)); };
    ClipTarget target{text("format"), text("type"), 8, {}};
    if (target.type.empty()) target.type = target.target;
    const std::string kind = text("kind");
    if (kind == "text") {
      target.bytes = text("data");
    } else if (kind == "bytes" || kind == "stream" || kind == "bitmap") {
      auto bytes = common::base64_decode(text("data"));
      if (!bytes) return std::unexpected(std::string("Unsupported clipboard format"));
      target.bytes = std::move(*bytes);
    } else {
      return std::unexpected(std::string("Unsupported clipboard format"));
    }
    if (target.target.empty() || kSkipped.contains(target.target)) continue;
    copy.targets.push_back(std::move(target));
  }
  return copy;
}

std::optional<uint32_t> clipboard_sequence(Display* display) {
  const Window owner = XGetSelectionOwner(display, atom(display, "CLIPBOARD"));
  if (owner == None) return 0u;
  reset_x_errors();
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<uint32_t> out;
  if (XGetWindowProperty(display, owner, atom(display, "LUMEN_CLIPBOARD_STAMP"), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && count == 1)
      out = static_cast<uint32_t>(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  return out;
}

SelectionOwner::SelectionOwner(Display* display, ClipboardCopy content)
    : display_(display), content_(std::move(content)) {
  clipboard_ = atom(display_, "CLIPBOARD");
  targets_ = atom(display_, "TARGETS");
  timestamp_ = atom(display_, "TIMESTAMP");
  incr_ = atom(display_, "INCR");
  stamp_ = atom(display_, "LUMEN_CLIPBOARD_STAMP");
  multiple_ = atom(display_, "MULTIPLE");
  for (size_t i = 0; i < content_.targets.size(); ++i) {
    by_target_.emplace(atom(display_, content_.targets[i].target.c_str()), i);
  }
  long max_request = XExtendedMaxRequestSize(display_);
  if (max_request == 0) max_request = XMaxRequestSize(display_);
  // Bigger answers go in pieces (INCR); a quarter of a megabyte keeps each piece well inside one request.
  chunk_ = std::min<size_t>(static_cast<size_t>(max_request) * 4 - 1024, size_t{256} * 1024);
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, window_, PropertyChangeMask);
  int error_base = 0;
  if (XFixesQueryExtension(display_, &fixes_event_base_, &error_base)) {
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    fixes_event_base_ = -1;
  }
}

SelectionOwner::~SelectionOwner() {
  XDestroyWindow(display_, window_);
  XFlush(display_);
}

std::expected<uint32_t, std::string> SelectionOwner::take(bool stamped) {
  // A real server time for the ownership: a zero-length append to our own property answers with a
  // PropertyNotify carrying it. CurrentTime would make later owners' claims ambiguous.
  XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(display_);
  XEvent event;
  if (!wait_event(display_, event, Clock::now() + kAnswerLimit, [&](const XEvent& e) {
        if (e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == XA_WM_NAME)
          return true;
        if (e.type == SelectionRequest) {
          XSelectionRequestEvent request = e.xselectionrequest;
          answer(request);  // cannot be ours yet; refused
        }
        return false;
      })) {
    return std::unexpected(std::string("The clipboard is not available"));
  }
  const Time time = event.xproperty.time;
  if (stamped) {
    const long stamp = static_cast<long>(static_cast<uint32_t>(time));
    XChangeProperty(display_, window_, stamp_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&stamp), 1);
  }
  XSetSelectionOwner(display_, clipboard_, window_, time);
  if (XGetSelectionOwner(display_, clipboard_) != window_) {
    return std::unexpected(std::string("The clipboard is not available"));
  }
  owned_ = true;
  owned_at_ = static_cast<uint32_t>(time);
  // The round trip above put every event from before our ownership in the queue; only later changes count.
  while (XPending(display_) > 0) {
    XNextEvent(display_, &event);
    handle(event);
  }
  others_ = 0;
  return owned_at_;
}

bool SelectionOwner::serve_until(Clock::time_point deadline) {
  XEvent event;
  while (wait_event(display_, event, deadline, [&](const XEvent& e) {
    handle(const_cast<XEvent&>(e));
    return false;
  })) {
  }
  return owned_;
}

void SelectionOwner::serve_forever() {
  XEvent event;
  while (owned_ || !transfers_.empty()) {
    // Pieces of a large answer still go out after the clipboard changed hands.
    wait_event(display_, event, Clock::now() + 1s, [&](const XEvent& e) {
      handle(const_cast<XEvent&>(e));
      return false;
    });
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return t.deadline < now; });
  }
}

void SelectionOwner::handle(XEvent& event) {
  if (fixes_event_base_ >= 0 && event.type == fixes_event_base_ + XFixesSelectionNotify) {
    const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (change.selection == clipboard_ && change.owner != window_) ++others_;
    return;
  }
  switch (event.type) {
    case SelectionClear:
      if (event.xselectionclear.selection == clipboard_) owned_ = false;
      break;
    case SelectionRequest:
      answer(event.xselectionrequest);
      break;
    case PropertyNotify:
      if (event.xproperty.state == PropertyDelete)
        continue_transfer(event.xproperty.window, event.xproperty.atom);
      break;
    default:
      break;
  }
}

void SelectionOwner::answer(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = request.property == None ? request.target : request.property;  // obsolete clients
  const bool ours = owned_ && request.selection == clipboard_ &&
                    (request.time == CurrentTime || static_cast<uint32_t>(request.time) >= owned_at_);
  auto found = by_target_.find(request.target);
  if (!ours) {
    reply.property = None;
  } else if (request.target == targets_) {
    std::vector<long> offered = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
    for (const auto& [target, index] : by_target_) offered.push_back(static_cast<long>(target));
    XChangeProperty(display_, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
  } else if (request.target == timestamp_) {
    const long time = owned_at_;
    XChangeProperty(display_, request.requestor, reply.property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
  } else if (found != by_target_.end()) {
    const ClipTarget& data = content_.targets[found->second];
    const Atom type = atom(display_, data.type.c_str());
    if (data.bytes.size() > chunk_ && data.format == 8) {
      // Announce the size, then send pieces each time the requestor deletes the property.
      XSelectInput(display_, request.requestor, PropertyChangeMask);
      const long size = static_cast<long>(data.bytes.size());
      XChangeProperty(display_, request.requestor, reply.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_.push_back({request.requestor, reply.property, type, &data, 0, Clock::now() + 30s});
    } else {
      XChangeProperty(display_, request.requestor, reply.property, type, data.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.bytes.data()),
                      static_cast<int>(data.bytes.size() / unit_size(data.format)));
    }
  } else {
    reply.property = None;  // MULTIPLE and anything we were not given
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
}

void SelectionOwner::continue_transfer(Window requestor, Atom property) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  if (it == transfers_.end()) return;
  const size_t left = it->data->bytes.size() - std::min(it->offset, it->data->bytes.size());
  const size_t piece = std::min(left, chunk_);
  // The last, empty piece tells the requestor the transfer is complete.
  XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->bytes.data() + it->offset),
                  static_cast<int>(piece));
  XFlush(display_);
  if (piece == 0) {
    transfers_.erase(it);
    if (std::none_of(transfers_.begin(), transfers_.end(),
                     [&](const Transfer& t) { return t.requestor == requestor; })) {
      XSelectInput(display_, requestor, NoEventMask);
    }
  } else {
    it->offset += piece;
    it->deadline = Clock::now() + 30s;
  }
}

}  // namespace lumen::native::helper
