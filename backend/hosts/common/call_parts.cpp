#include "hosts/common/call_parts.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/json.h"

namespace lumen::hosts {
namespace {

// Only one or two calls are ever in flight; what a page that reloaded left behind is dropped.
constexpr std::size_t kMaxOpen = 4;
constexpr std::size_t kMaxParts = 1 << 16;
// A save comes in two pieces a conversation, and a long history holds tens of thousands of conversations (one
// of about 1 GiB can hold over 100,000): only a count no history within the largest savable size reaches is
// refused.
constexpr std::size_t kMaxSavePieces = 1 << 24;
constexpr std::size_t kRememberDropped = 16;

constexpr const char* kBadPart = "The call arrived in parts that do not fit together.";
constexpr const char* kTooLarge = "The call is too large.";
constexpr const char* kDropped = "The call was dropped before all of it arrived. Please try again.";

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 19) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::optional<CallParts::Part>, std::string> CallParts::parse_query(std::string_view query) {
  if (query.empty()) return std::nullopt;
  std::optional<std::uint64_t> transfer, part, parts;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string(kBadPart));
    const std::string_view key = pair.substr(0, eq);
    auto value = number(pair.substr(eq + 1));
    if (!value) return std::unexpected(std::string(kBadPart));
    if (key == "transfer") {
      transfer = value;
    } else if (key == "part") {
      part = value;
    } else if (key == "parts") {
      parts = value;
    } else {
      return std::unexpected(std::string(kBadPart));
    }
  }
  if (!transfer || !part || !parts || *parts == 0 || *parts > kMaxParts || *part >= *parts) {
    return std::unexpected(std::string(kBadPart));
  }
  return Part{*transfer, static_cast<std::size_t>(*part), static_cast<std::size_t>(*parts)};
}

void CallParts::drop(std::map<std::uint64_t, Open>::iterator at) {
  bytes_ -= at->second.bytes;
  dropped_.push_back(at->first);
  if (dropped_.size() > kRememberDropped) dropped_.pop_front();
  open_.erase(at);
}

std::map<std::uint64_t, CallParts::Open>::iterator CallParts::oldest() {
  auto found = open_.begin();
  for (auto at = open_.begin(); at != open_.end(); ++at) {
    if (at->second.opened < found->second.opened) found = at;
  }
  return found;
}

std::expected<std::optional<std::string>, std::string> CallParts::add(const Part& part, std::string bytes,
                                                                      Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto at = open_.begin(); at != open_.end();) {
    auto next = std::next(at);
    if (at->first != part.transfer && now - at->second.last >= kExpiry) drop(at);
    at = next;
  }
  auto it = open_.find(part.transfer);
  if (it == open_.end()) {
    if (std::find(dropped_.begin(), dropped_.end(), part.transfer) != dropped_.end()) {
      return std::unexpected(std::string(kDropped));
    }
    // A page that reloads in the middle of a call leaves its parts behind: the oldest calls make room.
    while (open_.size() >= kMaxOpen) drop(oldest());
    Open fresh;
    fresh.opened = ++opened_;
    fresh.received_parts.resize(part.parts);
    it = open_.emplace(part.transfer, std::move(fresh)).first;
  }
  Open& open = it->second;
  if (open.received_parts.size() != part.parts || open.received_parts[part.part].has_value()) {
    drop(it);
    return std::unexpected(std::string(kBadPart));
  }
  if (open.bytes + bytes.size() > max_bytes_) {
    drop(it);
    return std::unexpected(std::string(kTooLarge));
  }
  // Every unfinished call together stays under the cap: older ones give way to the one still arriving.
  while (bytes_ + bytes.size() > max_bytes_) {
    auto victim = oldest();
    if (victim == it) {
      // Only newer calls remain besides this one; the first of them to arrive gives way.
      victim = open_.end();
      for (auto at = open_.begin(); at != open_.end(); ++at) {
        if (at != it && (victim == open_.end() || at->second.opened < victim->second.opened)) victim = at;
      }
    }
    drop(victim);
  }
  open.last = now;
  open.bytes += bytes.size();
  bytes_ += bytes.size();
  open.received_parts[part.part] = std::move(bytes);
  if (++open.received < open.received_parts.size()) return std::nullopt;
  // Each part is let go as soon as it is copied, so the call is held about once, not twice, while joining.
  std::string whole;
  whole.reserve(open.bytes);
  for (auto& received : open.received_parts) {
    whole += *received;
    received.reset();
  }
  bytes_ -= open.bytes;
  open_.erase(it);
  return whole;
}

std::size_t CallParts::expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto at = open_.begin(); at != open_.end();) {
    auto next = std::next(at);
    if (now - at->second.last >= kExpiry) drop(at);
    at = next;
  }
  return open_.size();
}

std::size_t CallParts::open_count() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t CallParts::open_bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::expected<ReusedParts::Rebuilt, std::string> ReusedParts::rebuild(std::string_view message) {
  if (!is_reusing(message)) return std::unexpected(std::string(kBadPart));
  message.remove_prefix(1);
  const size_t header_end = std::min(message.find(kMark), message.size());
  common::JsonDocument header;
  if (!common::parse(message.substr(0, header_end), header) || !header.IsObject()) {
    return std::unexpected(std::string(kBadPart));
  }
  message.remove_prefix(header_end);
  const auto* id = common::find_member(header, "id");
  const auto* cmd = common::find_member(header, "cmd");
  const auto* save = common::find_member(header, "save");
  const auto* base = common::find_member(header, "base");
  const auto* same = common::find_member(header, "same");
  if (id == nullptr || !id->IsUint64() || cmd == nullptr || !cmd->IsString() || save == nullptr ||
      !save->IsUint64() || base == nullptr || !base->IsInt64() || same == nullptr || !same->IsArray() ||
      same->Size() > kMaxSavePieces) {
    return std::unexpected(std::string(kBadPart));
  }

  Rebuilt out;
  out.kept.save = save->GetUint64();
  out.kept.parts.reserve(same->Size());
  {
    std::lock_guard lock(mutex_);
    const bool reuses = std::any_of(same->Begin(), same->End(), [](const common::JsonValue& at) {
      return !at.IsInt64() || at.GetInt64() >= 0;
    });
    if (reuses && (!kept_ || base->GetInt64() < 0 || kept_->save != base->GetUint64())) {
      return std::unexpected(std::string(kRefused));
    }
    for (const auto& at : same->GetArray()) {
      if (!at.IsInt64()) return std::unexpected(std::string(kBadPart));
      const std::int64_t index = at.GetInt64();
      if (index >= 0) {
        if (static_cast<std::uint64_t>(index) >= kept_->parts.size())
          return std::unexpected(std::string(kBadPart));
        out.kept.parts.push_back(kept_->parts[static_cast<size_t>(index)]);
        continue;
      }
      if (message.empty()) return std::unexpected(std::string(kBadPart));
      message.remove_prefix(1);  // the mark
      const size_t end = std::min(message.find(kMark), message.size());
      out.kept.parts.push_back(std::make_shared<const std::string>(message.substr(0, end)));
      message.remove_prefix(end);
    }
  }
  if (!message.empty()) return std::unexpected(std::string(kBadPart));

  const std::string head = R"({"id":)" + std::to_string(id->GetUint64()) + R"(,"cmd":)" +
                           common::quote(common::view_of(*cmd)) + R"(,"args":)";
  size_t size = head.size() + 1;
  for (const auto& part : out.kept.parts) size += part->size();
  {
    std::lock_guard lock(mutex_);
    out.call_text = std::exchange(recycled_, {});
  }
  out.call_text.clear();
  out.call_text.reserve(size);
  out.call_text += head;
  for (const auto& part : out.kept.parts) out.call_text += *part;
  out.call_text += '}';
  return out;
}

void ReusedParts::recycle(std::string buffer) {
  if (buffer.capacity() > kRecycleBytes) return;
  std::lock_guard lock(mutex_);
  if (buffer.capacity() > recycled_.capacity()) recycled_ = std::move(buffer);
}

void ReusedParts::answered(Kept kept, bool succeeded) {
  std::lock_guard lock(mutex_);
  if (succeeded) {
    kept_ = std::move(kept);
  } else {
    kept_.reset();
  }
}

std::optional<std::uint64_t> ReusedParts::kept_save() {
  std::lock_guard lock(mutex_);
  if (!kept_) return std::nullopt;
  return kept_->save;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position just past the string that opens at `at`, or npos. Long strings (Base64 images) are crossed a
// quote at a time.
size_t past_string(std::string_view text, size_t at) {
  for (size_t from = at + 1;;) {
    const size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) return quote;
    size_t backslashes = 0;
    while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// The position just past the value that starts at `at` (text already known to be valid JSON), or npos.
size_t past_value(std::string_view text, size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return past_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !is_space(text[at]))
      ++at;
    return at;
  }
  size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = past_string(text, at);
      if (at == std::string_view::npos) return at;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return std::string_view::npos;
}

size_t skip_spaces(std::string_view text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

}  // namespace

std::optional<SplitArray> split_array_member(std::string_view json, std::string_view key) {
  size_t at = skip_spaces(json, 0);
  if (at >= json.size() || json[at] != '{') return std::nullopt;
  at = skip_spaces(json, at + 1);
  std::optional<SplitArray> found;
  size_t open = 0, close = 0;
  while (at < json.size() && json[at] != '}') {
    if (json[at] != '"') return std::nullopt;
    const size_t name_end = past_string(json, at);
    if (name_end == std::string_view::npos) return std::nullopt;
    const bool wanted = json.substr(at + 1, name_end - at - 2) == key;
    at = skip_spaces(json, name_end);
    if (at >= json.size() || json[at] != ':') return std::nullopt;
    at = skip_spaces(json, at + 1);
    if (wanted) {
      // A member named twice: which one a reader keeps is its own affair; send the text whole.
      if (found || at >= json.size() || json[at] != '[') return std::nullopt;
      found.emplace();
      open = at;
      at = skip_spaces(json, at + 1);
      while (at < json.size() && json[at] != ']') {
        const size_t end = past_value(json, at);
        if (end == std::string_view::npos) return std::nullopt;
        found->elements.push_back(json.substr(at, end - at));
        at = skip_spaces(json, end);
        if (at < json.size() && json[at] == ',') at = skip_spaces(json, at + 1);
      }
      if (at >= json.size()) return std::nullopt;
      close = at;
      at = skip_spaces(json, at + 1);
    } else {
      at = past_value(json, at);
      if (at == std::string_view::npos) return std::nullopt;
      at = skip_spaces(json, at);
    }
    if (at < json.size() && json[at] == ',') at = skip_spaces(json, at + 1);
  }
  if (!found) return std::nullopt;
  found->frame.reserve(open + 1 + json.size() - close);
  found->frame.append(json.substr(0, open + 1));
  found->frame.append(json.substr(close));
  return found;
}

std::optional<std::vector<std::string_view>> top_level_members(std::string_view json,
                                                               std::span<const std::string_view> names) {
  size_t at = skip_spaces(json, 0);
  if (at >= json.size() || json[at] != '{') return std::nullopt;
  std::vector<std::string_view> values(names.size());
  at = skip_spaces(json, at + 1);
  while (at < json.size() && json[at] != '}') {
    if (json[at] != '"') return std::nullopt;
    const size_t name_end = past_string(json, at);
    if (name_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = json.substr(at + 1, name_end - at - 2);
    at = skip_spaces(json, name_end);
    if (at >= json.size() || json[at] != ':') return std::nullopt;
    at = skip_spaces(json, at + 1);
    const size_t end = past_value(json, at);
    if (end == std::string_view::npos) return std::nullopt;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) values[i] = json.substr(at, end - at);
    }
    at = skip_spaces(json, end);
    if (at < json.size() && json[at] == ',') at = skip_spaces(json, at + 1);
  }
  if (at >= json.size()) return std::nullopt;
  return values;
}

}  // namespace lumen::hosts
