#include "providers/sse.h"

#include <cstdint>
#include <cstring>

#include "common/json.h"
#include "common/utf16.h"

namespace lumen::providers {
namespace {

// Width of the White_Space character starting at `i` (in `text`), or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t left = text.size() - i;
  const unsigned char b0 = byte(i);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (left >= 2 && b0 == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (left >= 3 && (b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3)) {
    const unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const std::uint32_t cp = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
      return 3;
    }
  }
  return 0;
}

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

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t width = space_at(text, 0);
    if (width == 0) break;
    text.remove_prefix(width);
  }
  while (!text.empty()) {
    std::size_t width = 0;
    for (std::size_t w = 1; w <= 3 && w <= text.size(); ++w) {
      if (space_at(text, text.size() - w) == w) {
        width = w;
        break;
      }
    }
    if (width == 0) break;
    text.remove_suffix(width);
  }
  return text;
}

LineOutcome handle_line(std::string_view raw, Dialect dialect) {
  // Invalid bytes become U+FFFD rather than failing the line, as a browser reading the stream would.
  std::string line = common::to_valid_utf8(raw);
  const std::string_view trimmed = trim_whitespace(line);
  if (!trimmed.starts_with("data:")) return {};
  const std::string_view payload = trim_whitespace(trimmed.substr(5));
  // The end of the reply is decided by the end of the body alone, so the closing marker is just skipped.
  if (payload == "[DONE]" || payload.empty()) return {};
  // A NUL byte inside the line would end the in-place parse early and let trailing junk through.
  if (std::memchr(payload.data(), '\0', payload.size()) != nullptr) return {};

  // Parsed in place inside our own copy of the line: terminate it where the payload ends.
  char* start = line.data() + (payload.data() - line.data());
  start[payload.size()] = '\0';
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
