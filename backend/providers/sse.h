// Server-sent-event handling for streamed replies: splitting the byte stream into lines, and turning one line
// into a piece of reply text in the provider's dialect. Pure functions of their input, so they can be fuzzed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumen::providers {

// The three request and stream shapes the providers speak.
enum class Dialect { OpenAiCompatible, Anthropic, Google };

// The dialect of a provider id; nothing for an id outside the provider table.
std::optional<Dialect> dialect_of(std::string_view provider);

struct LineOutcome {
  enum class Kind {
    Nothing,        // not a data line, "[DONE]", not JSON, or no text in it
    Text,           // `text` is the next non-empty piece of the reply
    ProviderError,  // the provider reported a failure inside the stream
  };
  Kind kind = Kind::Nothing;
  std::string text;
};

// Handles one line of the stream (the bytes before a line feed).
LineOutcome handle_line(std::string_view line, Dialect dialect);

// Collects stream bytes until whole lines can be taken off, holding at most `max_bytes` undelivered bytes.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  enum class Fed { Ok, TooLarge, Ended };
  // Adds `chunk` and hands every complete line, without its line feed, to `on_line`, in order. TooLarge when
  // the bytes still waiting to be split plus `chunk` exceed the limit (checked before any line is taken);
  // Ended when `on_line` answered false, which leaves the rest unhandled.
  Fed feed(std::string_view chunk, const std::function<bool(std::string_view line)>& on_line);

  std::size_t pending() const { return pending_.size(); }

 private:
  std::size_t max_bytes_;
  std::string pending_;  // the start of a line whose line feed has not arrived
};

}  // namespace lumen::providers
