// The protocol between the page and the command table, the same for every host; each host keeps only how a
// message reaches it and how an answer, an event or a drag notification goes back (WebKit's script-message
// reply and URI-scheme requests, WebView2's web messages, standard output's lines). The page's side of the
// same protocol is page/src/host-bridge/shared.ts.
//
// A message from the page is one of:
//  - a call, `{"id":…,"cmd":"name","args":{…}}`;
//  - a call that reuses parts of the last answered one (ReusedParts), which starts with ReusedParts::kMark;
//  - a host message, `{"host":"focus"}`, `{"host":"saved"}` or `{"host":"drop"[,"paths":[…]]}`.
//
// Where a call runs is decided once, here, for every host:
//  - calls run in arrival order: each starts once the calls before it have finished and their answers were
//    handed over, except that a task command holds the order only until it started (it then runs beside
//    whatever follows, and answers when it is done);
//  - an "event loop" command runs on the event-loop thread, unless it is marked worker-safe (load_state,
//    save_state): then it runs on a worker, so a save of tens of megabytes never holds the window still;
//  - a call's text larger than kLargeCall is rebuilt and parsed on a worker too;
//  - every answer goes back on the event-loop thread, the only one that may touch the web view.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/common/call_parts.h"
#include "kernel/backend.h"

namespace lumen::hosts {

// Answers above kLargeAnswer bytes reach a page that takes them in parts of about kAnswerPart bytes: handing
// the page one string of tens of megabytes holds its main thread for as long as the engine takes to convert
// and read it.
inline constexpr std::size_t kLargeAnswer = std::size_t{1} << 20;
inline constexpr std::size_t kAnswerPart = std::size_t{2} << 20;
// Call texts above this size are rebuilt and parsed off the event-loop thread.
inline constexpr std::size_t kLargeCall = std::size_t{1} << 20;

// The answer to a call from a document of another origin.
inline constexpr std::string_view kForeignCaller = "Only Lumen's own page can call Lumen.";

// One part of a large answer. A history goes as its frame (the answer with its conversations array emptied),
// then its conversations a group at a time, so the page reads each on its own and keeps its turns; any other
// large answer goes as consecutive runs of its text, each of whole UTF-8 characters.
struct AnswerPart {
  enum class Kind { Frame, Elements, Text };
  Kind kind = Kind::Text;
  std::string_view text;                   // Frame: the frame's JSON text; Text: the run of the answer's text
  std::string_view key;                    // Frame: the name of the emptied array
  std::vector<std::string_view> elements;  // Elements: consecutive elements of that array, each JSON text
};

// What a transport can take in parts.
enum class TakesParts { None, Arrays, Any };

// A large answer cut into parts; the parts view `text` and `frame`, so the object never moves once made.
struct PartedAnswer {
  std::string text;
  std::string frame;
  std::vector<AnswerPart> parts;
};

// Cuts `text` (a successful answer) into parts of about `part_bytes`, taking it over; null, and `text` left
// as it was, when `takes` allows no cut for it (the answer then travels whole).
std::unique_ptr<PartedAnswer> cut_answer(std::string& text, TakesParts takes,
                                         std::size_t part_bytes = kAnswerPart);

// What goes back to the page for one call. With `parts`, the page first takes every part, then `reply`, which
// only says that they are all there.
struct Answer {
  std::string id_json;
  kernel::Reply reply;
  std::shared_ptr<const PartedAnswer> parts;
};

// The page's messages as JSON text, for transports that carry JSON (WebView2's web messages, standard
// output).
std::string answer_message(std::string_view id_json, const kernel::Reply& reply);
std::string part_message(std::string_view id_json, const AnswerPart& part);
std::string event_message(std::string_view name, std::string_view payload_json);
std::string drag_message(std::string_view type);
// The reply after the parts of a large answer.
std::string parts_complete_json(std::string_view id_json);
// What asks the page to finish its saves before the program ends; it answers with {"host":"saved"}.
inline constexpr std::string_view kQuitMessage = R"({"host":"quit"})";

// One message as it arrived.
struct Incoming {
  std::string text;
  // The address of the document that sent it; none for a channel that no document can reach (standard input).
  std::optional<std::string> source;
  // The paths of the files a drop message carries outside its text (WebView2's file objects); called only for
  // a drop, within `receive`, on its thread.
  std::function<std::vector<std::string>()> attached_files;
  // Whether `receive` is called on a worker of the backend's task pool (a body read off the UI thread).
  bool on_worker = false;
};

// Where a call's answer goes: called exactly once, on the event-loop thread.
struct ReplyTo {
  std::function<void(Answer)> send;
  TakesParts takes_parts = TakesParts::None;
};

// The call id at the start of a message (`{"id":7,…` or a reusing message's header), as JSON text; "null"
// when it has none that can be read without parsing the whole message.
std::string peek_id(std::string_view text);

class BridgeCore {
 public:
  // What the host does natively.
  struct Glue {
    // Runs work on the event-loop thread (at once when already there); null: at once, on the calling thread
    // (a host whose event loop is only its reader).
    std::function<void(std::function<void()>)> run_on_event_loop;
    std::function<void()> focus;  // the page asks for the keyboard
    std::function<void()> saved;  // the page's saves are on disk (the answer to kQuitMessage)
    // Tells the page of a drag over the window ("enter", "over", "drop", "leave"); null where the page sees
    // drags itself.
    std::function<void(std::string_view type)> drag;
  };

  // `origin`: the scheme, host and port the page is served from (no trailing slash).
  BridgeCore(kernel::Backend& backend, std::string origin, Glue glue);
  BridgeCore(const BridgeCore&) = delete;
  BridgeCore& operator=(const BridgeCore&) = delete;

  // Whether `source` (a document's address) is the page's own origin.
  bool from_app(std::string_view source) const;

  // Any thread: one message from the page. Every call is answered through `reply_to`, a call from another
  // origin with kForeignCaller; host messages have no answer.
  void receive(Incoming message, ReplyTo reply_to);

  // Event-loop thread: a drag over the window seen by the host. A drop replaces the dropped files (a drop
  // nobody took is discarded); the page then hears of it and asks for them with take_dropped.
  void drag(std::string_view type, std::vector<std::string> paths = {});

 private:
  struct Slot;
  std::shared_ptr<Slot> take_slot();
  void fill_slot(const std::shared_ptr<Slot>& slot, std::function<void(const std::function<void()>&)> run);
  void pump();

  void on_event_loop(std::function<void()> work);
  void prepare(const std::shared_ptr<Slot>& slot, std::string text, const ReplyTo& reply_to);
  void route(const std::shared_ptr<Slot>& slot, std::unique_ptr<kernel::Call> call,
             std::optional<ReusedParts::Kept> kept, const ReplyTo& reply_to);
  // `then` runs on the event loop once the answer was handed over.
  kernel::Backend::Done answer_with(std::shared_ptr<std::optional<ReusedParts::Kept>> kept, ReplyTo reply_to,
                                    std::function<void()> then = nullptr);
  void send(const ReplyTo& reply_to, Answer answer, std::function<void()> then = nullptr);
  bool host_message(Incoming& message);

  kernel::Backend& backend_;
  const std::string origin_;
  const Glue glue_;
  ReusedParts reused_;

  // Calls in arrival order, each waiting for the ones before it.
  std::mutex lane_mutex_;
  std::deque<std::shared_ptr<Slot>> lane_;
  bool lane_running_ = false;
  bool lane_pumping_ = false;
};

}  // namespace lumen::hosts
