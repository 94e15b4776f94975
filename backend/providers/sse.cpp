#include "providers/sse.h"

#include <cstdint>
#include <cstring>

#include "common/json.h"
#include "common/text.h"
#include "common/utf16.h"
#include "providers/provider_errors.h"

namespace lumen::providers {
namespace {

const common::JsonValue* first_element(const common::JsonValue* array) {
  if (array == nullptr || !array->IsArray() || array->Empty()) return nullptr;
  return &(*array)[0];
}

const common::JsonValue* member(const common::JsonValue* object, std::string_view name) {
  return object == nullptr ? nullptr : common::find_member(*object, name);
}

void append_if_string(const common::JsonValue* value, std::string& out) {
  if (value != nullptr && value->IsString()) out.append(value->GetString(), value->GetStringLength());
}

std::string extract_text(const common::JsonValue& event, Dialect dialect) {
  std::string text;
  switch (dialect) {
    case Dialect::Anthropic:
      append_if_string(member(member(&event, "delta"), "text"), text);
      break;
    case Dialect::OpenAiCompatible:
      append_if_string(member(member(first_element(member(&event, "choices")), "delta"), "content"), text);
      break;
    case Dialect::Google: {
      const common::JsonValue* parts =
          member(member(first_element(member(&event, "candidates")), "content"), "parts");
      if (parts == nullptr || !parts->IsArray()) break;
      // Thinking models send their reasoning as parts marked as thoughts; only the answer is shown.
      for (const common::JsonValue& part : parts->GetArray()) {
        const common::JsonValue* thought = common::find_member(part, "thought");
        if (thought != nullptr && thought->IsTrue()) continue;
        append_if_string(common::find_member(part, "text"), text);
      }
      break;
    }
  }
  return text;
}

bool reports_error(const common::JsonValue& event) {
  if (!event.IsObject()) return false;
  if (common::find_member(event, "error") != nullptr) return true;
  const common::JsonValue* type = common::find_member(event, "type");
  return type != nullptr && type->IsString() && common::view_of(*type) == "error";
}

std::string_view string_view_of(const common::JsonValue* value) {
  return value != nullptr && value->IsString() ? common::view_of(*value) : std::string_view();
}

Finish classify(Dialect dialect, std::string_view reason) {
  switch (dialect) {
    case Dialect::Anthropic:
      if (reason == "max_tokens" || reason == "model_context_window_exceeded") return Finish::Length;
      if (reason == "refusal") return Finish::Refused;
      return Finish::Normal;
    case Dialect::OpenAiCompatible:
      if (reason == "length") return Finish::Length;
      if (reason == "content_filter") return Finish::Refused;
      return Finish::Normal;
    case Dialect::Google:
      if (reason == "STOP" || reason == "FINISH_REASON_UNSPECIFIED") return Finish::Normal;
      if (reason == "MAX_TOKENS") return Finish::Length;
      for (std::string_view blocked :
           {"SAFETY", "RECITATION", "LANGUAGE", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY",
            "IMAGE_PROHIBITED_CONTENT", "IMAGE_RECITATION"}) {
        if (reason == blocked) return Finish::Refused;
      }
      return Finish::Other;
  }
  return Finish::Normal;
}

// How this event says the reply ended, if it says.
void read_finish(const common::JsonValue& event, Dialect dialect, LineOutcome& outcome) {
  std::string_view reason;
  switch (dialect) {
    case Dialect::Anthropic:
      reason = string_view_of(member(member(&event, "delta"), "stop_reason"));
      break;
    case Dialect::OpenAiCompatible:
      reason = string_view_of(member(first_element(member(&event, "choices")), "finish_reason"));
      break;
    case Dialect::Google: {
      // A blocked prompt gets no candidates at all, only this.
      const std::string_view block = string_view_of(member(member(&event, "promptFeedback"), "blockReason"));
      if (!block.empty()) {
        outcome.finish = Finish::Blocked;
        outcome.reason = block;
        return;
      }
      reason = string_view_of(member(first_element(member(&event, "candidates")), "finishReason"));
      break;
    }
  }
  if (reason.empty()) return;
  outcome.finish = classify(dialect, reason);
  outcome.reason = reason;
}

int weight(Finish finish) {
  switch (finish) {
    case Finish::None:
      return 0;
    case Finish::Normal:
      return 1;
    case Finish::Other:
      return 2;
    case Finish::Length:
      return 3;
    case Finish::Refused:
      return 4;
    case Finish::Blocked:
      return 5;
  }
  return 0;
}

}  // namespace

std::optional<Dialect> dialect_of(std::string_view provider) {
  if (provider == "anthropic") return Dialect::Anthropic;
  if (provider == "google") return Dialect::Google;
  if (provider == "openai" || provider == "openrouter" || provider == "ollama" || provider == "lmstudio") {
    return Dialect::OpenAiCompatible;
  }
  return std::nullopt;
}

LineOutcome handle_line(std::string_view raw, Dialect dialect) {
  // Invalid bytes become U+FFFD rather than failing the line, as a browser reading the stream would.
  std::string line = common::to_valid_utf8(raw);
  const std::string_view trimmed = common::trim_whitespace(line);
  if (!trimmed.starts_with("data:")) return {};
  const std::string_view payload = common::trim_whitespace(trimmed.substr(5));
  // The end of the reply is decided by the end of the body alone, so the closing marker is just skipped.
  if (payload == "[DONE]" || payload.empty()) return {};
  // A NUL byte inside the line would end the in-place parse early and let trailing junk through.
  if (std::memchr(payload.data(), '\0', payload.size()) != nullptr) return {};

  // Parsed in place inside our own copy of the line: terminate it where the payload ends.
  char* start = line.data() + (payload.data() - line.data());
  start[payload.size()] = '\0';
  // A lone surrogate escape would otherwise decode to bytes that are not UTF-8 and travel on to the page.
  common::replace_lone_surrogate_escapes(start, payload.size());
  common::JsonDocument doc;
  // Iterative, so a hostile stream of deeply nested brackets cannot exhaust the thread's stack.
  doc.ParseInsitu<rapidjson::kParseIterativeFlag>(start);
  if (doc.HasParseError()) return {};

  LineOutcome outcome;
  if (reports_error(doc)) {
    outcome.kind = LineOutcome::Kind::ProviderError;
    outcome.message = error_message_of(doc);
    return outcome;
  }
  read_finish(doc, dialect, outcome);
  outcome.text = extract_text(doc, dialect);
  if (!outcome.text.empty()) outcome.kind = LineOutcome::Kind::Text;
  return outcome;
}

StreamReader::Read StreamReader::line(std::string_view raw, LineOutcome& outcome) {
  outcome = LineOutcome();
  if (dialect_ == Dialect::Google) {
    const std::string decoded = common::to_valid_utf8(raw);
    const std::string_view trimmed = common::trim_whitespace(decoded);
    const bool framed = trimmed.starts_with("data:");
    if (framed) {
      // A data line inside an unframed object means the object was not one; what was collected is dropped.
      raw_.clear();
      depth_ = 0;
      in_string_ = escaped_ = false;
    } else if (!raw_.empty() || trimmed.starts_with('{') || trimmed.starts_with('[')) {
      if (raw_.size() + trimmed.size() + 1 > max_raw_bytes_) return Read::TooLarge;
      raw_.append(trimmed);
      raw_ += '\n';
      for (char c : trimmed) {
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          --depth_;
        }
      }
      if (depth_ > 0) return Read::Ok;
      common::replace_lone_surrogate_escapes(raw_.data(), raw_.size());
      common::JsonDocument doc;
      doc.Parse<rapidjson::kParseIterativeFlag>(raw_.data(), raw_.size());
      raw_.clear();
      depth_ = 0;
      in_string_ = escaped_ = false;
      if (doc.HasParseError()) return Read::Ok;
      const common::JsonValue& object = doc.IsArray() && !doc.Empty() ? doc[0] : doc;
      if (reports_error(object)) {
        outcome.kind = LineOutcome::Kind::ProviderError;
        outcome.message = error_message_of(object);
      }
      return Read::Ok;
    }
  }
  outcome = handle_line(raw, dialect_);
  note(outcome);
  return Read::Ok;
}

void StreamReader::note(const LineOutcome& outcome) {
  if (outcome.kind == LineOutcome::Kind::Text) saw_text_ = true;
  if (weight(outcome.finish) > weight(finish_)) {
    finish_ = outcome.finish;
    reason_ = outcome.reason;
  }
}

LineBuffer::Fed LineBuffer::feed(std::string_view chunk,
                                 const std::function<bool(std::string_view)>& on_line) {
  if (pending_.size() + chunk.size() > max_bytes_) return Fed::TooLarge;

  std::size_t start = 0;
  if (!pending_.empty()) {
    const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
    if (lf == nullptr) {
      pending_.append(chunk);
      return Fed::Ok;
    }
    const std::size_t end = static_cast<const char*>(lf) - chunk.data();
    pending_.append(chunk.substr(0, end));
    const bool go_on = on_line(pending_);
    pending_.clear();
    if (!go_on) return Fed::Ended;
    start = end + 1;
  }
  // The common case: whole lines inside one chunk are handled where they lie, without copying.
  while (start < chunk.size()) {
    const void* lf = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
    if (lf == nullptr) break;
    const std::size_t end = static_cast<const char*>(lf) - chunk.data();
    if (!on_line(chunk.substr(start, end - start))) return Fed::Ended;
    start = end + 1;
  }
  pending_.assign(chunk.substr(start));
  return Fed::Ok;
}

}  // namespace lumen::providers
