#include "providers/sse.h"

#include <cstdint>
#include <cstring>

#include "common/json.h"
#include "common/text.h"
#include "common/utf16.h"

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

  if (reports_error(doc)) return {LineOutcome::Kind::ProviderError, {}};
  std::string text = extract_text(doc, dialect);
  if (text.empty()) return {};
  return {LineOutcome::Kind::Text, std::move(text)};
}

LineBuffer::Fed LineBuffer::feed(std::string_view chunk, const std::function<bool(std::string_view)>& on_line) {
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
