// The parts a call is sent in, page to host (the parts of a large answer, host to page, are AnswerPart in
// bridge_core.h).
//
// One call's JSON text sent by the page as several POST bodies. Handing the web engine one large body stalls
// the page's main thread for as long as the engine takes to copy it out (hundreds of milliseconds for a long
// history); parts of a few hundred kilobytes each keep every stall short and the island animating while the
// history saves. The page keeps a few parts in flight and the host reads their bodies on workers, so parts
// may arrive in any order; each names its place.
//
// A call may also reuse parts of the call before it (ReusedParts): a save after a small edit then carries
// only the conversations that changed, and the host rebuilds the same text from what it kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/state_file.h"

namespace lumen::hosts {

class CallParts {
 public:
  using Clock = std::chrono::steady_clock;

  struct Part {
    std::uint64_t transfer = 0;  // chosen by the page at random, one per call
    std::size_t part = 0;        // 0-based
    std::size_t parts = 0;       // how many parts the call has
  };

  // A call whose next part has not come for this long was abandoned (the page reloaded or went away).
  static constexpr std::chrono::seconds kExpiry{30};
  // All unfinished calls together hold at most this much by default; a call larger than it is refused. It is
  // the largest history a save carries: a history that loads must also save, and a load warns of one larger.
  static constexpr std::size_t kMaxBytes = features::kLargestSavedHistory;

  explicit CallParts(std::size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // The part a request's query names ("transfer=T&part=I&parts=N"); nullopt for a query that names none (the
  // whole call is in the body); a failure sentence for a query that names a part badly.
  static std::expected<std::optional<Part>, std::string> parse_query(std::string_view query);

  // Any thread. Adds one part's bytes: the whole call's text once the last part arrived, nullopt while more
  // are to come, or a failure (the transfer is then forgotten, and its later parts fail too).
  std::expected<std::optional<std::string>, std::string> add(const Part& part, std::string bytes,
                                                             Clock::time_point now = Clock::now());

  // Any thread. Forgets the calls abandoned by `now`; answers how many calls are still waiting for parts.
  std::size_t expire(Clock::time_point now = Clock::now());

  // How many calls are waiting for parts, and the bytes they hold; for tests.
  std::size_t open_count();
  std::size_t open_bytes();

 private:
  struct Open {
    std::uint64_t opened = 0;  // arrival order, for dropping the oldest
    Clock::time_point last;
    std::size_t received = 0;
    std::size_t bytes = 0;
    std::vector<std::optional<std::string>> received_parts;
  };
  void drop(std::map<std::uint64_t, Open>::iterator at);
  std::map<std::uint64_t, Open>::iterator oldest();

  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::uint64_t opened_ = 0;
  std::size_t bytes_ = 0;
  std::map<std::uint64_t, Open> open_;
  // Calls dropped before they were whole: their later parts fail instead of starting the call over (which
  // would never complete, and would answer the page as if nothing went wrong).
  std::deque<std::uint64_t> dropped_;
};

// The parts of the last answered call that offered them, and the call rebuilt from a message that reuses
// them.
//
// Such a message is kMark, a JSON header {"id","cmd","save","base","same"}, then kMark before each part that
// travels. `same` has one entry per part of the call's argument text: the index of the identical part of
// call `base`, or -1 for the next part that travels. The call's text is {"id":ID,"cmd":CMD,"args":PARTS…}.
// JSON text holds no raw control character, so kMark cannot occur inside a part.
class ReusedParts {
 public:
  static constexpr char kMark = '\x01';
  // The answer to a message whose `base` is not the call kept here; the page then sends every part. The page
  // knows it by this exact text (REUSE_REFUSED in page/src/host-bridge/shared.ts).
  static constexpr const char* kRefused = "The pieces of the previous call are not held.";

  struct Kept {
    std::uint64_t save = 0;
    std::vector<std::shared_ptr<const std::string>> parts;
  };
  struct Rebuilt {
    std::string call_text;
    Kept kept;  // hand back through answered() once the call has its answer
  };

  static bool is_reusing(std::string_view message) { return !message.empty() && message.front() == kMark; }

  // Any thread.
  std::expected<Rebuilt, std::string> rebuild(std::string_view message);
  // Any thread, once the rebuilt call answered: a success keeps its parts for the next call; a failure keeps
  // none, so the next call is sent whole.
  void answered(Kept kept, bool succeeded);
  // Any thread, once a rebuilt call is done with its text: the next rebuild writes into this buffer. Each
  // save of a long history would otherwise set up a fresh buffer of the history's size, and the system's
  // first touch of every page of it costs more than copying the text in.
  void recycle(std::string buffer);

  std::optional<std::uint64_t> kept_save();  // for tests

 private:
  // A buffer above this size is not kept for the next rebuild: an idle program should not hold it.
  static constexpr std::size_t kRecycleBytes = std::size_t{256} << 20;

  std::mutex mutex_;
  std::optional<Kept> kept_;
  std::string recycled_;
};

// A large answer handed to the page in parts it can read one at a time: the text of `json` with the top-level
// member `key`'s array emptied, and the text of each element of that array. Reading a long history in one go
// holds the page's main thread for as long as the whole takes; a conversation at a time, it keeps its turns.
// nullopt when `json` is not an object holding `key` once, as an array (the answer then travels whole).
struct SplitArray {
  std::string frame;
  std::vector<std::string_view> elements;  // views into `json`
};
std::optional<SplitArray> split_array_member(std::string_view json, std::string_view key);

// The text of the values of the top-level members of the object `json` named in `names` (text already known
// to be valid JSON), in the order of `names`; empty for a name it does not hold. nullopt when `json` is not
// an object.
std::optional<std::vector<std::string_view>> top_level_members(std::string_view json,
                                                               std::span<const std::string_view> names);

}  // namespace lumen::hosts
