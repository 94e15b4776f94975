// One call's JSON text sent by the page as several POST bodies. Handing the web engine one large body stalls
// the page's main thread for as long as the engine takes to copy it out (hundreds of milliseconds for a long
// history); pieces of a few hundred kilobytes each keep every stall short and the island animating while the
// history saves. The page keeps a few pieces in flight and the host reads their bodies on workers, so pieces
// may arrive in any order; each names its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumen::main {

class CallParts {
 public:
  struct Piece {
    std::uint64_t transfer = 0;  // chosen by the page at random, one per call
    std::size_t part = 0;        // 0-based
    std::size_t parts = 0;       // how many pieces the call has
  };

  // The piece a request's query names ("transfer=T&part=I&parts=N"); nullopt for a query that names none (the
  // whole call is in the body); a failure sentence for a query that names a piece badly.
  static std::expected<std::optional<Piece>, std::string> parse_query(std::string_view query);

  // Any thread. Adds one piece's bytes: the whole call's text once the last piece arrived, nullopt while more
  // are to come, or a failure (the transfer is then forgotten).
  std::expected<std::optional<std::string>, std::string> add(const Piece& piece, std::string bytes);

  // How many calls are waiting for pieces; for tests.
  std::size_t open_count();

 private:
  struct Open {
    std::uint64_t opened = 0;  // arrival order, for dropping the oldest
    std::size_t received = 0;
    std::size_t bytes = 0;
    std::vector<std::optional<std::string>> pieces;
  };
  std::mutex mutex_;
  std::uint64_t opened_ = 0;
  std::map<std::uint64_t, Open> open_;
};

}  // namespace lumen::main
