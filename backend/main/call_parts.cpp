#include "main/call_parts.h"

#include <algorithm>
#include <charconv>

namespace lumen::main {
namespace {

// A page that reloads in the middle of a call leaves its pieces behind; only a few calls are ever in flight.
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
  if (piece.part == 0) {
    open_.erase(piece.transfer);
    // Transfers are numbered upwards by the page, so the lowest is the oldest.
    while (open_.size() >= kMaxOpen) open_.erase(open_.begin());
    open_[piece.transfer] = Open{piece.parts, 0, {}};
  }
  auto it = open_.find(piece.transfer);
  if (it == open_.end() || it->second.parts != piece.parts || it->second.next != piece.part) {
    if (it != open_.end()) open_.erase(it);
    return std::unexpected(std::string(kBadPiece));
  }
  Open& open = it->second;
  if (open.text.size() + bytes.size() > kMaxBytes) {
    open_.erase(it);
    return std::unexpected(std::string("The call is too large."));
  }
  // The pieces hold the same number of characters (the last fewer), so the first gives a fair estimate.
  if (piece.part == 0) open.text.reserve(std::min(bytes.size() * open.parts, kMaxBytes));
  open.text += bytes;
  if (++open.next < open.parts) return std::nullopt;
  std::string whole = std::move(open.text);
  open_.erase(it);
  return whole;
}

std::size_t CallParts::open_count() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace lumen::main
