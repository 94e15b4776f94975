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

// How the provider said a reply ended, sorted by what it means for the student.
enum class Finish {
  None,     // this event does not say
  Normal,   // the model finished its answer
  Length,   // the reply was cut at the token limit
  Refused,  // the model or the provider's safety system refused or blocked the reply
  Blocked,  // the provider blocked the request itself before any reply
  Other,    // the reply ended for another reason the provider names (not a normal end)
};

struct LineOutcome {
  enum class Kind {
    Nothing,        // not a data line, "[DONE]", not JSON, or no text in it
    Text,           // `text` is the next non-empty piece of the reply
    ProviderError,  // the provider reported a failure inside the stream; `message` is its own words, if any
  };
  Kind kind = Kind::Nothing;
  std::string text;
  std::string message;
  // Set when the event says how the reply ended; `reason` is the provider's own word for it ("max_tokens").
  Finish finish = Finish::None;
  std::string reason;
};

// Handles one line of the stream (the bytes before a line feed).
LineOutcome handle_line(std::string_view line, Dialect dialect);

// Reads a whole stream line by line, with what a single line cannot know: Google reports a failure in the
// middle of a reply as a JSON object spread over several lines outside the `data:` framing, and whether the
// reply ended well is only known once the body has ended.
class StreamReader {
 public:
  // `max_raw_bytes` bounds an unframed JSON object being collected.
  StreamReader(Dialect dialect, std::size_t max_raw_bytes)
      : dialect_(dialect), max_raw_bytes_(max_raw_bytes) {}

  enum class Read { Ok, TooLarge };
  // Handles one line; a text piece or a failure comes back in `outcome` (Nothing otherwise).
  Read line(std::string_view raw, LineOutcome& outcome);

  bool saw_text() const { return saw_text_; }
  // The most telling ending the stream reported: a blocked request over a refusal over a cut-off over any
  // other named ending over a normal one.
  Finish finish() const { return finish_; }
  const std::string& reason() const { return reason_; }

 private:
  void note(const LineOutcome& outcome);

  Dialect dialect_;
  std::size_t max_raw_bytes_;
  std::string raw_;  // an unframed JSON object so far
  int depth_ = 0;    // its open braces and brackets
  bool in_string_ = false;
  bool escaped_ = false;
  bool saw_text_ = false;
  Finish finish_ = Finish::None;
  std::string reason_;
};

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
