#include "hosts/common/history_body.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "hosts/common/call_parts.h"

namespace lumen::hosts {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What Home asks of one conversation, read from its text without building it.
struct Summary {
  std::string_view id;  // the JSON text of the id (quoted)
  double updated = 0;
  bool holds_something = false;
};

// Whether a member's value text (a string, an array or a literal) holds something: an array with an element,
// a text with a character besides spaces, true. A text's escapes count as characters: `"\n"` may be blank to
// the page, which then finds it so itself; such a conversation only takes a place among those sent first.
bool holds(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == '[') {
    const auto inner = value.find_first_not_of(" \t\n\r", 1);
    return inner != std::string_view::npos && value[inner] != ']';
  }
  if (value.front() == '"') {
    return std::any_of(value.begin() + 1, value.end() - 1, [](char c) { return !is_space(c); });
  }
  return value == "true";
}

Summary summarise(std::string_view conversation) {
  static constexpr std::array<std::string_view, 6> kNames = {"id",    "updated",     "messages",
                                                             "draft", "attachments", "renamed"};
  Summary out;
  auto members = top_level_members(conversation, kNames);
  if (!members) return out;
  const auto& m = *members;
  out.id = m[0];
  // As the page reads it: anything but a finite number counts as never updated.
  double updated = 0;
  const auto [end, error] = std::from_chars(m[1].data(), m[1].data() + m[1].size(), updated);
  if (error == std::errc() && end == m[1].data() + m[1].size() && std::isfinite(updated))
    out.updated = updated;
  out.holds_something = holds(m[2]) || holds(m[3]) || holds(m[4]) || m[5] == "true";
  return out;
}

// The JSON text of the frame's top-level `current`, or empty.
std::string_view current_of(std::string_view frame) {
  static constexpr std::array<std::string_view, 1> kNames = {"current"};
  auto members = top_level_members(frame, kNames);
  return members ? (*members)[0] : std::string_view();
}

}  // namespace

std::shared_ptr<const HistoryBody> history_body(std::string answer) {
  auto out = std::make_shared<HistoryBody>();
  out->answer = std::move(answer);
  auto split = split_array_member(out->answer, "conversations");
  if (!split || split->elements.empty()) {
    out->pieces.push_back(out->answer);
    out->head = 1;
    return out;
  }
  out->frame = std::move(split->frame);
  const auto& elements = split->elements;

  std::vector<Summary> summaries;
  summaries.reserve(elements.size());
  for (std::string_view element : elements) summaries.push_back(summarise(element));

  // Home's conversations: the current one (the first, when none is current, as the page then takes it), and
  // the most recently updated that hold something, the earlier first among equals, as the page sorts them.
  std::vector<size_t> first;
  const std::string_view current = current_of(out->frame);
  auto is_current = [&](size_t i) { return !current.empty() && summaries[i].id == current; };
  size_t current_at = 0;
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (is_current(i)) {
      current_at = i;
      break;
    }
  }
  first.push_back(current_at);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (summaries[i].holds_something) candidates.push_back(i);
  }
  const size_t wanted = std::min(candidates.size(), kHomeConversations);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(wanted),
                    candidates.end(), [&](size_t a, size_t b) {
                      if (summaries[a].updated != summaries[b].updated)
                        return summaries[a].updated > summaries[b].updated;
                      return a < b;
                    });
  for (size_t k = 0; k < wanted; ++k) {
    if (candidates[k] != current_at) first.push_back(candidates[k]);
  }

  out->order = R"({"count":)" + std::to_string(elements.size()) + R"(,"first":[)";
  for (size_t k = 0; k < first.size(); ++k) {
    if (k > 0) out->order += ',';
    out->order += std::to_string(first[k]);
  }
  out->order += "]}";

  static constexpr std::string_view kLine = "\n";
  std::vector<bool> sent(elements.size(), false);
  out->pieces.reserve(2 * elements.size() + 4);
  out->pieces.push_back(out->frame);
  out->pieces.push_back(kLine);
  out->pieces.push_back(out->order);
  for (size_t at : first) {
    sent[at] = true;
    out->pieces.push_back(kLine);
    out->pieces.push_back(elements[at]);
  }
  out->head = out->pieces.size();
  for (size_t i = 0; i < elements.size(); ++i) {
    if (sent[i]) continue;
    out->pieces.push_back(kLine);
    out->pieces.push_back(elements[i]);
  }
  return out;
}

}  // namespace lumen::hosts
