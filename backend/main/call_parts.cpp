#include "main/call_parts.h"

#include <charconv>

namespace lumen::main {
namespace {

// Only one or two calls are ever in flight; what a page that reloaded left behind is dropped.
constexpr std::size_t kMaxOpen = 4;
constexpr std::size_t kMaxParts = 1 << 16;
constexpr std::size_t kMaxBytes = std::size_t{1} << 30;

constexpr const char* kBadPiece = "The call arrived in pieces that do not fit together.";

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 19) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::optional<CallParts::Piece>, std::string> CallParts::parse_query(std::string_view query) {
  if (query.empty()) return std::nullopt;
  std::optional<std::uint64_t> transfer, part, parts;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string(kBadPiece));
    const std::string_view key = pair.substr(0, eq);
    auto value = number(pair.substr(eq + 1));
    if (!value) return std::unexpected(std::string(kBadPiece));
    if (key == "transfer") {
      transfer = value;
    } else if (key == "part") {
      part = value;
    } else if (key == "parts") {
      parts = value;
    } else {
      return std::unexpected(std::string(kBadPiece));
    }
  }
  if (!transfer || !part || !parts || *parts == 0 || *parts > kMaxParts || *part >= *parts) {
    return std::unexpected(std::string(kBadPiece));
  }
  return Piece{*transfer, static_cast<std::size_t>(*part), static_cast<std::size_t>(*parts)};
}

std::expected<std::optional<std::string>, std::string> CallParts::add(const Piece& piece, std::string bytes) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(piece.transfer);
  if (it == open_.end()) {
    // A page that reloads in the middle of a call leaves its pieces behind: the oldest calls make room.
    while (open_.size() >= kMaxOpen) {
      auto oldest = open_.begin();
      for (auto at = open_.begin(); at != open_.end(); ++at) {
        if (at->second.opened < oldest->second.opened) oldest = at;
      }
      open_.erase(oldest);
    }
    Open fresh;
    fresh.opened = ++opened_;
    fresh.pieces.resize(piece.parts);
    it = open_.emplace(piece.transfer, std::move(fresh)).first;
  }
  Open& open = it->second;
  if (open.pieces.size() != piece.parts || open.pieces[piece.part].has_value()) {
    open_.erase(it);
    return std::unexpected(std::string(kBadPiece));
  }
  if (open.bytes + bytes.size() > kMaxBytes) {
    open_.erase(it);
    return std::unexpected(std::string("The call is too large."));
  }
  open.bytes += bytes.size();
  open.pieces[piece.part] = std::move(bytes);
  if (++open.received < open.pieces.size()) return std::nullopt;
  std::string whole;
  whole.reserve(open.bytes);
  for (const auto& part : open.pieces) whole += *part;
  open_.erase(it);
  return whole;
}

std::size_t CallParts::open_count() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace lumen::main
