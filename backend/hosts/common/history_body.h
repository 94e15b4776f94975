// The saved history as the page reads it at start-up: the body of one response that the page reads as it
// arrives, so Home is drawn from the few conversations it shows while the rest is still on its way.
//
// The body is lines of JSON text (a load's answer is compact JSON, which never holds a raw line break):
//  - the document with its conversations array emptied (the frame);
//  - `{"count":N,"first":[i,…]}`: how many conversations the document holds, and the places (in the array) of
//    those that follow first, in that order: the current one and the most recently updated ones that hold
//    something, which is what Home shows;
//  - those conversations (the head ends here), then every other one in the array's order (the rest).
// An answer that is not an object with a conversations array of at least one element (null: nothing is
// stored) is the body's one line, whole, and there is no rest.
//
// The head and the rest go as two responses: the engine hands a response to the page only once it has read
// the whole body, so Home waits for the head alone.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumen::hosts {

// Asked for the rest of a history when no head has left one (it was taken already).
inline constexpr std::string_view kHistoryRestGone =
    "The rest of the saved history is no longer at hand. Restart Lumen to read it again.";

// How many of the most recently updated conversations go first: Home shows four.
inline constexpr std::size_t kHomeConversations = 4;

struct HistoryBody {
  std::string answer;  // the load's answer; `pieces` view it, `frame` and `order`
  std::string frame;
  std::string order;
  std::vector<std::string_view> pieces;  // the body, in order, line breaks included
  std::size_t head = 0;  // the pieces of the head; the rest starts after the next one (a break)

  std::span<const std::string_view> head_pieces() const { return std::span(pieces).first(head); }
  std::span<const std::string_view> rest_pieces() const {
    return head < pieces.size() ? std::span(pieces).subspan(head + 1) : std::span<const std::string_view>();
  }
};

// Takes the load's answer (a successful one: JSON text).
std::shared_ptr<const HistoryBody> history_body(std::string answer);

}  // namespace lumen::hosts
