#include "providers/provider_errors.h"

#include "common/http_status.h"
#include "common/text.h"
#include "common/utf16.h"
#include "providers/keys.h"

namespace lumen::providers {
namespace {

// Long enough for every message the providers document; a status line is one line.
constexpr std::size_t kMaxMessageBytes = 300;
constexpr std::string_view kHidden = "[hidden]";

// Control characters and runs of white space become single spaces, so the message stays one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// A provider may quote the key it was given (most mask it, not all); whatever looks like one is not repeated.
std::string without_keys(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) replace_all(text, secret, kHidden);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view word(text.data() + start, end - start);
    // "Bearer <key>" is two words: the word after "Bearer" goes too.
    const bool after_bearer = out.size() >= 7 && (out.ends_with("Bearer ") || out.ends_with("bearer "));
    out += (looks_like_api_key(word) || (after_bearer && !word.empty())) ? kHidden : word;
    if (end < text.size()) out += ' ';
    start = end + 1;
  }
  return out;
}

std::string bounded(std::string text) {
  if (text.size() <= kMaxMessageBytes) return text;
  std::size_t cut = kMaxMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text + "…";
}

}  // namespace

std::vector<std::string> secrets_of(const std::vector<Header>& credentials) {
  std::vector<std::string> secrets;
  for (const Header& header : credentials) {
    if (header.name == "anthropic-version") continue;
    std::string_view value = header.value;
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    if (!value.empty()) secrets.emplace_back(value);
  }
  return secrets;
}

std::string_view provider_label(std::string_view provider) {
  const ProviderInfo* info = find_provider(provider);
  return info != nullptr ? info->label : std::string_view("The provider");
}

std::string status_text(int status) {
  // Anthropic's own status for "overloaded", which has no standard reason phrase.
  if (status == 529) return "529 Overloaded";
  return common::status_with_reason(status);
}

std::string error_message_of(const common::JsonValue& value) {
  const common::JsonValue* object = &value;
  if (value.IsArray()) {
    if (value.Empty()) return {};
    object = &value[0];
  }
  if (!object->IsObject()) return {};
  const common::JsonValue* error = common::find_member(*object, "error");
  if (error == nullptr) return {};
  if (error->IsString()) return std::string(common::view_of(*error));
  const std::string_view message = common::string_member(*error, "message");
  const std::string_view status = common::string_member(*error, "status");
  if (message.empty()) return std::string(status);
  if (status.empty()) return std::string(message);
  return std::string(message) + " (" + std::string(status) + ")";
}

std::string error_message_of_body(std::string_view body) {
  std::string text = common::to_valid_utf8(body);
  common::replace_lone_surrogate_escapes(text.data(), text.size());
  common::JsonDocument doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) return {};
  return error_message_of(doc);
}

std::string with_provider_message(std::string sentence, std::string_view provider, std::string_view message,
                                  const std::vector<std::string>& secrets) {
  const std::string cleaned = bounded(without_keys(one_line(common::trim_whitespace(message)), secrets));
  if (cleaned.empty()) return sentence;
  sentence += ' ';
  sentence += provider_label(provider);
  sentence += " said: “";
  sentence += cleaned;
  sentence += "”.";
  return sentence;
}

std::string transport_failure(std::string_view provider, std::string_view endpoint,
                              const platform::HttpOutcome& outcome) {
  const ProviderInfo* info = find_provider(provider);
  if (!outcome.unreachable || info == nullptr || info->kind != ProviderKind::Local) return outcome.error;
  const std::expected<std::string, std::string> base = provider_base_url(provider, endpoint);
  if (!base) return outcome.error;
  std::string detail = outcome.error;
  while (!detail.empty() && detail.back() == '.') detail.pop_back();
  std::string sentence =
      "Nothing answered at " + *base + ": start " + std::string(info->label) + " there, or check the address";
  if (!detail.empty()) sentence += " (" + detail + ")";
  return sentence + ".";
}

}  // namespace lumen::providers
