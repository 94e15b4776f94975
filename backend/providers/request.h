// Turns a generation request from the page into one HTTP request in the provider's own dialect: the model
// checks, the URL and the JSON body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/credential_store.h"
#include "providers/sse.h"

namespace lumen::providers {

// Bodies carry attachments as Base64, so they can be large; past this they are refused rather than sent.
inline constexpr std::size_t kMaxRequestBodyBytes = 40'000'000;

struct PreparedRequest {
  std::string url;
  // Compact UTF-8 JSON, non-ASCII written as itself. Written once, and handed to the HTTP client as it is.
  std::string body;
};

// Checks the model, forms the URL and writes the body. Reads the credential store (a model id equal to the
// stored key is refused) but sends nothing. `messages` is the page's conversation, oldest first; anything in
// it that is not of the expected shape takes the default. Messages with nothing to send are left out, and
// neighbouring messages of one role are sent as one turn. A request the provider would refuse for its size is
// refused here with a sentence that says so.
std::expected<PreparedRequest, std::string> prepare_generation_request(
    platform::CredentialStore& store, std::string_view provider, std::string_view endpoint,
    std::string_view model, const common::JsonValue& messages, std::string_view system);

// A compact JSON writer that appends to a caller's buffer. A string value may be written in pieces, so text
// made of several parts (a message with its documents, a data URL around an image's Base64) goes into the
// body without being assembled anywhere else first.
class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void begin_string();
  void string_piece(std::string_view text);  // UTF-8; escaped as JSON requires
  void end_string();
  void number(std::int64_t value);
  void boolean(bool value);

 private:
  void before_value();
  std::string& out_;
  bool needs_comma_ = false;
};

// Writes one conversation message in `dialect`'s form (an object with the role and its content parts).
void convert_message(const common::JsonValue& message, Dialect dialect, JsonOut& out);

// Writes the message's content parts as an array: one text part (the message text, any selected text and
// the text documents) unless that text is only white space, then one image part per image attachment, in
// attachment order. A message with neither gives an empty array; the body leaves such a message out.
void content_parts(const common::JsonValue& message, Dialect dialect, JsonOut& out);

}  // namespace lumen::providers
