#include "providers/request.h"

#include <array>
#include <cstring>

#include "common/text.h"
#include "providers/keys.h"

namespace lumen::providers {
namespace {

constexpr std::string_view kKeyAsModel =
    "Choose a model from the model list. An API key cannot be used as a model ID.";
constexpr std::string_view kInvalidModelId = "Invalid model ID";
constexpr std::string_view kTooLarge = "This request is over 40 MB. Remove some attachments.";
// Anthropic refuses an image over 5 MB of Base64 and a request over 32 MB; the conversation keeps its images,
// so without these checks every later turn would fail the same way at the provider.
constexpr std::size_t kAnthropicMaxImageBase64 = std::size_t{5} * 1024 * 1024;
constexpr std::size_t kAnthropicMaxRequestBytes = 32'000'000;
constexpr std::string_view kAnthropicImageTooLarge =
    "An image in this conversation is over 5 MB, more than Anthropic accepts. Start a new conversation, or "
    "choose another provider for this one.";
constexpr std::string_view kAnthropicTooLarge =
    "This request is over 32 MB, more than Anthropic accepts. Remove some attachments or start a new "
    "conversation.";

using common::find_string_member;
using common::string_member;

const common::JsonValue* attachments_of(const common::JsonValue& message) {
  const common::JsonValue* list = common::find_member(message, "attachments");
  return list != nullptr && list->IsArray() ? list : nullptr;
}

// The model id goes into Google's URL path as it is, so only characters that cannot change the path's meaning
// are allowed, and ".." is kept out so the id cannot climb out of /models/.
bool valid_google_model(std::string_view model) {
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/';
    if (!ok) return false;
  }
  return model.find("..") == std::string_view::npos;
}

// A little more than the body will need for most conversations (escapes aside), so the buffer is allocated
// once instead of growing through copies of tens of megabytes.
std::size_t estimated_body_size(const common::JsonValue& messages, std::string_view model,
                                std::string_view system) {
  std::size_t size = 256 + model.size() + system.size();
  if (!messages.IsArray()) return size;
  const auto length = [](const common::JsonValue* v) -> std::size_t { return v ? v->GetStringLength() : 0; };
  for (const common::JsonValue& message : messages.GetArray()) {
    size +=
        160 + length(find_string_member(message, "text")) + length(find_string_member(message, "context"));
    const common::JsonValue* attachments = attachments_of(message);
    if (attachments == nullptr) continue;
    for (const common::JsonValue& a : attachments->GetArray()) {
      size += 160 + length(find_string_member(a, "text")) + length(find_string_member(a, "name")) +
              length(find_string_member(a, "data")) + length(find_string_member(a, "mime"));
    }
  }
  return size;
}

void write_image_part(JsonOut& out, Dialect dialect, std::string_view mime, std::string_view data) {
  out.begin_object();
  switch (dialect) {
    case Dialect::Anthropic:
      out.key("type");
      out.string("image");
      out.key("source");
      out.begin_object();
      out.key("type");
      out.string("base64");
      out.key("media_type");
      out.string(mime);
      out.key("data");
      out.string(data);
      out.end_object();
      break;
    case Dialect::Google:
      out.key("inlineData");
      out.begin_object();
      out.key("mimeType");
      out.string(mime);
      out.key("data");
      out.string(data);
      out.end_object();
      break;
    case Dialect::OpenAiCompatible:
      out.key("type");
      out.string("image_url");
      out.key("image_url");
      out.begin_object();
      out.key("url");
      out.begin_string();
      out.string_piece("data:");
      out.string_piece(mime);
      out.string_piece(";base64,");
      out.string_piece(data);
      out.end_string();
      out.end_object();
      break;
  }
  out.end_object();
}

// JSON escapes for the bytes below 0x20, '"' and '\\'; every other byte (UTF-8 included) is copied as it is.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// Whether any of the eight bytes at `p` is below 0x20, '"' or '\\' (bit tricks on one 64-bit word).
bool word_needs_escape(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

// ---- JsonOut
// ---------------------------------------------------------------------------------------------------

void JsonOut::before_value() {
  if (needs_comma_) out_ += ',';
  needs_comma_ = true;
}

void JsonOut::begin_object() {
  before_value();
  out_ += '{';
  needs_comma_ = false;
}

void JsonOut::end_object() {
  out_ += '}';
  needs_comma_ = true;
}

void JsonOut::begin_array() {
  before_value();
  out_ += '[';
  needs_comma_ = false;
}

void JsonOut::end_array() {
  out_ += ']';
  needs_comma_ = true;
}

void JsonOut::key(std::string_view name) {
  string(name);
  out_ += ':';
  needs_comma_ = false;
}

void JsonOut::string(std::string_view text) {
  begin_string();
  string_piece(text);
  end_string();
}

void JsonOut::begin_string() {
  before_value();
  out_ += '"';
}

void JsonOut::string_piece(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    // Base64 and ordinary text need no escapes: skip eight clean bytes at a time.
    if (text.size() - i >= 8 && !word_needs_escape(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    out_.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, sizeof escape);
      }
    }
  }
  out_.append(text.data() + run, text.size() - run);
}

void JsonOut::end_string() {
  out_ += '"';
}

void JsonOut::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonOut::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

// ---- conversation
// --------------------------------------------------------------------------------------------

namespace {

bool blank(std::string_view text) {
  return common::trim_whitespace(text).empty();
}

// Whether the combined text of `message` holds anything but white space. Providers refuse empty text blocks
// (Anthropic refuses white space alone too), so such a text part is left out.
bool has_text(const common::JsonValue& message) {
  if (!blank(string_member(message, "text", ""))) return true;
  // The selected-text heading and a document's heading are text of their own.
  if (find_string_member(message, "context") != nullptr) return true;
  if (const common::JsonValue* attachments = attachments_of(message)) {
    for (const common::JsonValue& attachment : attachments->GetArray()) {
      if (find_string_member(attachment, "text") != nullptr) return true;
    }
  }
  return false;
}

// The image attachments that are sent, in order, to `visit` (mime, Base64 data).
template <typename Visit>
void for_each_image(const common::JsonValue& message, Visit&& visit) {
  const common::JsonValue* attachments = attachments_of(message);
  if (attachments == nullptr) return;
  for (const common::JsonValue& attachment : attachments->GetArray()) {
    const common::JsonValue* data = find_string_member(attachment, "data");
    if (data == nullptr) continue;
    const std::string_view mime = string_member(attachment, "mime", "image/png");
    // Other files (a PDF's own bytes) reach the model as their extracted text only.
    if (!mime.starts_with("image/")) continue;
    visit(mime, common::view_of(*data));
  }
}

bool has_parts(const common::JsonValue& message) {
  bool image = false;
  for_each_image(message, [&](std::string_view, std::string_view) { image = true; });
  return image || has_text(message);
}

// Writes the message's parts into the array that is open in `out`.
void write_parts(const common::JsonValue& message, Dialect dialect, JsonOut& out) {
  if (has_text(message)) {
    out.begin_object();
    if (dialect != Dialect::Google) {
      out.key("type");
      out.string("text");
    }
    out.key("text");
    out.begin_string();
    out.string_piece(string_member(message, "text", ""));
    if (const common::JsonValue* context = find_string_member(message, "context")) {
      out.string_piece("\n\nSelected text:\n");
      out.string_piece(common::view_of(*context));
    }
    if (const common::JsonValue* attachments = attachments_of(message)) {
      for (const common::JsonValue& attachment : attachments->GetArray()) {
        const common::JsonValue* text = find_string_member(attachment, "text");
        if (text == nullptr) continue;
        out.string_piece("\n\nDocument: ");
        out.string_piece(string_member(attachment, "name", "Document"));
        out.string_piece("\n");
        out.string_piece(common::view_of(*text));
      }
    }
    out.end_string();
    out.end_object();
  }
  for_each_image(message, [&](std::string_view mime, std::string_view data) {
    write_image_part(out, dialect, mime, data);
  });
}

std::string_view role_in(const common::JsonValue& message, Dialect dialect) {
  const std::string_view role = string_member(message, "role", "user");
  if (dialect == Dialect::Google) return role == "assistant" ? "model" : "user";
  return role;
}

void open_message(JsonOut& out, Dialect dialect, std::string_view role) {
  out.begin_object();
  out.key("role");
  out.string(role);
  out.key(dialect == Dialect::Google ? "parts" : "content");
  out.begin_array();
}

void close_message(JsonOut& out) {
  out.end_array();
  out.end_object();
}

// The conversation as the provider takes it. A message with nothing to send (a reply stored empty) is left
// out, and neighbours that then share a role become one turn with the parts of both, as every provider that
// asks for alternating roles expects.
void write_messages(JsonOut& out, const common::JsonValue& messages, Dialect dialect) {
  if (!messages.IsArray()) return;
  std::string_view open_role;
  bool open = false;
  for (const common::JsonValue& message : messages.GetArray()) {
    if (!has_parts(message)) continue;
    const std::string_view role = role_in(message, dialect);
    if (!open || role != open_role) {
      if (open) close_message(out);
      open_message(out, dialect, role);
      open_role = role;
      open = true;
    }
    write_parts(message, dialect, out);
  }
  if (open) close_message(out);
}

std::expected<void, std::string> check_provider_limits(const common::JsonValue& messages, Dialect dialect) {
  if (dialect != Dialect::Anthropic || !messages.IsArray()) return {};
  for (const common::JsonValue& message : messages.GetArray()) {
    bool too_large = false;
    for_each_image(message, [&](std::string_view, std::string_view data) {
      too_large = too_large || data.size() > kAnthropicMaxImageBase64;
    });
    if (too_large) return std::unexpected(std::string(kAnthropicImageTooLarge));
  }
  return {};
}

}  // namespace

void content_parts(const common::JsonValue& message, Dialect dialect, JsonOut& out) {
  out.begin_array();
  write_parts(message, dialect, out);
  out.end_array();
}

void convert_message(const common::JsonValue& message, Dialect dialect, JsonOut& out) {
  open_message(out, dialect, role_in(message, dialect));
  write_parts(message, dialect, out);
  close_message(out);
}

std::expected<PreparedRequest, std::string> prepare_generation_request(
    platform::CredentialStore& store, std::string_view provider, std::string_view endpoint,
    std::string_view model, const common::JsonValue& messages, std::string_view system) {
  // A pasted key in the model field would otherwise travel in the body (or Google's URL) to the provider.
  if (looks_like_api_key(model)) return std::unexpected(std::string(kKeyAsModel));
  if (auto key = read_api_key(store, provider); key && *key == model) {
    return std::unexpected(std::string(kKeyAsModel));
  }
  std::expected<std::string, std::string> base = provider_base_url(provider, endpoint);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::optional<Dialect> dialect = dialect_of(provider);
  if (!dialect) return std::unexpected(std::string("Unknown provider"));
  if (auto fits = check_provider_limits(messages, *dialect); !fits)
    return std::unexpected(std::move(fits.error()));

  PreparedRequest request;
  request.body.reserve(estimated_body_size(messages, model, system));
  JsonOut out(request.body);
  switch (*dialect) {
    case Dialect::OpenAiCompatible:
      // Local servers are reached through their OpenAI-compatible routes, whether or not the address the user
      // typed already ends in /v1.
      request.url =
          (provider == "ollama" || provider == "lmstudio") ? versioned_base(*base) : std::move(*base);
      request.url += "/chat/completions";
      out.begin_object();
      out.key("model");
      out.string(model);
      out.key("messages");
      out.begin_array();
      out.begin_object();
      out.key("role");
      out.string("system");
      out.key("content");
      out.string(system);
      out.end_object();
      write_messages(out, messages, *dialect);
      out.end_array();
      out.key("stream");
      out.boolean(true);
      out.end_object();
      break;
    case Dialect::Anthropic:
      request.url = std::move(*base) + "/messages";
      out.begin_object();
      out.key("model");
      out.string(model);
      out.key("system");
      out.string(system);
      out.key("max_tokens");
      out.number(8192);
      out.key("stream");
      out.boolean(true);
      out.key("messages");
      out.begin_array();
      write_messages(out, messages, *dialect);
      out.end_array();
      out.end_object();
      break;
    case Dialect::Google:
      if (!valid_google_model(model)) return std::unexpected(std::string(kInvalidModelId));
      request.url = std::move(*base) + "/models/";
      request.url += model;
      request.url += ":streamGenerateContent?alt=sse";
      out.begin_object();
      out.key("systemInstruction");
      out.begin_object();
      out.key("parts");
      out.begin_array();
      out.begin_object();
      out.key("text");
      out.string(system);
      out.end_object();
      out.end_array();
      out.end_object();
      out.key("contents");
      out.begin_array();
      write_messages(out, messages, *dialect);
      out.end_array();
      out.end_object();
      break;
  }
  if (request.body.size() > kMaxRequestBodyBytes) return std::unexpected(std::string(kTooLarge));
  if (*dialect == Dialect::Anthropic && request.body.size() > kAnthropicMaxRequestBytes) {
    return std::unexpected(std::string(kAnthropicTooLarge));
  }
  return request;
}

}  // namespace lumen::providers
