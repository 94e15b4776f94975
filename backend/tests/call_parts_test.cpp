#include "hosts/common/call_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lumen::hosts {
namespace {

using Piece = CallParts::Piece;

TEST(CallPartsQuery, ReadsThePieceOrNoneAndRefusesMalformedOnes) {
  auto none = CallParts::parse_query("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto piece = CallParts::parse_query("transfer=7&part=2&parts=3");
  ASSERT_TRUE(piece.has_value() && piece->has_value());
  EXPECT_EQ((**piece).transfer, 7u);
  EXPECT_EQ((**piece).part, 2u);
  EXPECT_EQ((**piece).parts, 3u);

  for (const char* bad :
       {"transfer=1&part=3&parts=3", "transfer=1&part=0&parts=0", "transfer=1&part=0",
        "transfer=1&part=-1&parts=2", "transfer=x&part=0&parts=2", "transfer=1&part=0&parts=2&y=1",
        "transfer&part=0&parts=2", "transfer=1&part=0&parts=99999999",
        "transfer=99999999999999999999&part=0&parts=2", "transfer=1&part=0&parts=2 "}) {
    auto result = CallParts::parse_query(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), "The call arrived in pieces that do not fit together.");
  }
}

TEST(CallParts, JoinsPiecesInTheirPlacesWhateverOrderTheyArriveIn) {
  const std::vector<std::string> pieces = {R"({"id":1,"cmd":"save_state",)", R"("args":{"state":{"a":"é€)",
                                           R"(😀"}}})"};
  for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
    CallParts parts;
    std::optional<std::string> whole;
    for (size_t n = 0; n < order.size(); ++n) {
      auto result = parts.add(Piece{7, order[n], pieces.size()}, pieces[order[n]]);
      ASSERT_TRUE(result.has_value()) << result.error();
      // Only the piece that completes the call answers its text.
      EXPECT_EQ(result->has_value(), n + 1 == order.size());
      if (*result) whole = **result;
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, pieces[0] + pieces[1] + pieces[2]);
    EXPECT_EQ(parts.open_count(), 0u);
  }

  // A call in one piece is complete at once.
  CallParts parts;
  auto single = parts.add(Piece{2, 0, 1}, "{}");
  ASSERT_TRUE(single.has_value() && single->has_value());
  EXPECT_EQ(**single, "{}");
}

TEST(CallParts, APieceTwiceOrAChangedCountFailsAndForgetsTheCall) {
  for (const Piece& second : {Piece{5, 0, 3}, Piece{5, 1, 4}}) {
    CallParts parts;
    ASSERT_TRUE(parts.add(Piece{5, 0, 3}, "a").has_value());
    auto result = parts.add(second, "b");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The call arrived in pieces that do not fit together.");
    EXPECT_EQ(parts.open_count(), 0u);
  }

  // Another call's failure leaves a call under way alone.
  CallParts parts;
  ASSERT_TRUE(parts.add(Piece{5, 0, 2}, "a").has_value());
  ASSERT_TRUE(parts.add(Piece{6, 0, 2}, "x").has_value());
  EXPECT_FALSE(parts.add(Piece{6, 0, 2}, "x").has_value());
  auto last = parts.add(Piece{5, 1, 2}, "b");
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(**last, "ab");
}

TEST(CallParts, KeepsOnlyTheNewestFewUnfinishedCallsAndFailsTheRestOfADroppedOne) {
  CallParts parts;
  // Numbers are random, so the oldest is the first to arrive, not the lowest.
  const std::uint64_t transfers[] = {90, 10, 70, 30, 50, 20};
  for (std::uint64_t transfer : transfers) ASSERT_TRUE(parts.add(Piece{transfer, 0, 2}, "x").has_value());
  EXPECT_EQ(parts.open_count(), 4u);
  // A dropped call's later piece must not pass for a success the page would take as its answer.
  for (std::uint64_t dropped : {90, 10}) {
    auto again = parts.add(Piece{dropped, 1, 2}, "y");
    ASSERT_FALSE(again.has_value()) << dropped << " started over instead of failing";
    EXPECT_EQ(again.error(), "The call was dropped before all of it arrived. Please try again.");
  }
  auto kept = parts.add(Piece{20, 1, 2}, "y");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ(**kept, "xy");
}

TEST(CallParts, AbandonedCallsExpireAndTheirLaterPiecesFail) {
  CallParts parts;
  const auto start = CallParts::Clock::time_point{} + std::chrono::hours(1);
  ASSERT_TRUE(parts.add(Piece{1, 0, 3}, "a", start).has_value());
  ASSERT_TRUE(parts.add(Piece{2, 0, 2}, "b", start).has_value());
  // A call still receiving pieces stays, however long it has been under way.
  const auto later = start + CallParts::kExpiry - std::chrono::seconds(1);
  ASSERT_TRUE(parts.add(Piece{1, 1, 3}, "a", later).has_value());
  EXPECT_EQ(parts.expire(later), 2u);

  // With no other call arriving, expire() lets the silent one go.
  EXPECT_EQ(parts.expire(start + CallParts::kExpiry), 1u);
  EXPECT_EQ(parts.open_bytes(), 2u);
  auto late = parts.add(Piece{2, 1, 2}, "b", start + CallParts::kExpiry);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "The call was dropped before all of it arrived. Please try again.");

  // A new piece of another call lets expired ones go as well.
  auto done = parts.add(Piece{3, 0, 1}, "c", later + CallParts::kExpiry);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ(parts.open_count(), 0u);
  EXPECT_EQ(parts.open_bytes(), 0u);
}

TEST(CallParts, UnfinishedCallsTogetherStayUnderTheCap) {
  constexpr size_t kCap = 4000;
  CallParts parts(kCap);
  const std::string quarter(kCap / 4, 'q');
  // Three calls of half the cap each, arriving in turn: the older ones give way so the total stays capped.
  for (std::uint64_t transfer : {1, 2, 3}) {
    ASSERT_TRUE(parts.add(Piece{transfer, 0, 3}, quarter).has_value());
    ASSERT_TRUE(parts.add(Piece{transfer, 1, 3}, quarter).has_value());
    EXPECT_LE(parts.open_bytes(), kCap);
  }
  EXPECT_EQ(parts.open_count(), 2u);
  EXPECT_FALSE(parts.add(Piece{1, 2, 3}, "x").has_value());
  auto whole = parts.add(Piece{3, 2, 3}, "x");
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->size(), 2 * quarter.size() + 1);

  // One call larger than the cap on its own is refused, and holds nothing afterwards.
  CallParts alone(kCap);
  for (size_t part = 0; part < 4; ++part) ASSERT_TRUE(alone.add(Piece{9, part, 5}, quarter).has_value());
  auto over = alone.add(Piece{9, 4, 5}, "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "The call is too large.");
  EXPECT_EQ(alone.open_bytes(), 0u);
}

TEST(CallParts, TransfersFromSeveralThreadsStaySeparate) {
  CallParts parts;
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 200; ++i) {
        auto result = parts.add(Piece{t + 1, i, 200}, std::string(1, static_cast<char>('a' + t)));
        if (result && *result) results[t] = **result;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::uint64_t t = 0; t < 4; ++t) EXPECT_EQ(results[t], std::string(200, static_cast<char>('a' + t)));
}

}  // namespace
}  // namespace lumen::hosts

namespace lumen::hosts {
namespace {

// A reusing message as the bridges build it: the header, then each piece that travels after a mark.
std::string reusing(std::uint64_t save, std::int64_t base, const std::vector<std::string>& pieces,
                    const std::vector<int>& same) {
  std::string header = R"({"id":3,"cmd":"save_state","save":)" + std::to_string(save) + R"(,"base":)" +
                       std::to_string(base) + R"(,"same":[)";
  std::string rest;
  for (size_t i = 0; i < same.size(); ++i) {
    header += (i > 0 ? "," : "") + std::to_string(same[i]);
    if (same[i] < 0) rest += '\x01' + pieces[i];
  }
  return std::string(1, '\x01') + header + "]}" + rest;
}

std::string whole_call(const std::vector<std::string>& pieces) {
  std::string text = R"({"id":3,"cmd":"save_state","args":)";
  for (const auto& piece : pieces) text += piece;
  return text + "}";
}

TEST(ReusedPieces, RebuildsTheSameCallFromThePiecesOfTheLastAnsweredOne) {
  const std::string a = R"({"id":"a","title":"Caf\u00e9 é 😀","messages":[]})";
  const std::string b = R"({"id":"b","title":"Homework","messages":[]})";
  std::vector<std::string> first = {
      R"({"state":)", R"({"conversations":[)", a, ",", b, R"(],"version":1})", "}"};
  const std::vector<int> none(first.size(), -1);
  ReusedPieces reused;

  // Nothing is held yet: a message that refers to earlier pieces is refused, one that carries all is rebuilt.
  auto refused = reused.rebuild(reusing(2, 1, first, {-1, -1, 2, -1, 4, -1, -1}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReusedPieces::kRefused);
  auto full = reused.rebuild(reusing(1, -1, first, none));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->call_text, whole_call(first));
  EXPECT_FALSE(reused.kept_save().has_value()) << "kept before the call answered";
  reused.answered(std::move(full->kept), true);
  EXPECT_EQ(reused.kept_save(), 1u);

  // Conversation b changed: a travels as a reference, and the call is the same text a full send gives.
  std::vector<std::string> second = first;
  second[4] = R"({"id":"b","title":"Homework 2","messages":[]})";
  auto edited = reused.rebuild(reusing(2, 1, second, {-1, -1, 2, -1, -1, -1, -1}));
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->call_text, whole_call(second));
  // Pieces move too (a conversation inserted before a): a reference may name any place.
  std::vector<std::string> third = {
      R"({"state":)", R"({"conversations":[)", second[4], ",", a, R"(],"version":1})", "}"};
  auto moved = reused.rebuild(reusing(3, 1, third, {-1, -1, -1, -1, 2, -1, -1}));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->call_text, whole_call(third));

  // Only an answered call's pieces are kept; a failed one leaves nothing to refer to.
  reused.answered(std::move(edited->kept), true);
  EXPECT_EQ(reused.kept_save(), 2u);
  EXPECT_EQ(reused.rebuild(reusing(4, 1, second, {-1, -1, 2, -1, -1, -1, -1})).error(),
            ReusedPieces::kRefused);
  auto failing = reused.rebuild(reusing(4, 2, second, {-1, -1, 2, -1, 4, -1, -1}));
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->call_text, whole_call(second));
  reused.answered(std::move(failing->kept), false);
  EXPECT_FALSE(reused.kept_save().has_value());
  EXPECT_EQ(reused.rebuild(reusing(5, 4, second, {-1, -1, 2, -1, 4, -1, -1})).error(),
            ReusedPieces::kRefused);
}

TEST(ReusedPieces, RefusesMessagesThatDoNotFitTogether) {
  ReusedPieces reused;
  const std::vector<std::string> pieces = {R"({"state":)", R"({"version":1})", "}"};
  auto first = reused.rebuild(reusing(1, -1, pieces, {-1, -1, -1}));
  ASSERT_TRUE(first.has_value());
  reused.answered(std::move(first->kept), true);

  const std::string bad = "The call arrived in pieces that do not fit together.";
  const std::string cases[] = {
      std::string("\x01{\"id\":3,\"cmd\":\"save_state\",\"save\":2,\"base\":1,\"same\":[-1,7,-1]}\x01{"
                  "\"state\":\x01}"),
      std::string("\x01{\"id\":3,\"cmd\":\"save_state\",\"save\":2,\"base\":1,\"same\":[-1,-1,-1]}\x01{"
                  "\"state\":\x01}"),
      std::string(
          "\x01{\"id\":3,\"cmd\":\"save_state\",\"save\":2,\"base\":1,\"same\":[-1]}\x01{\"state\":\x01}"),
      std::string("\x01{\"id\":3,\"cmd\":\"save_state\",\"save\":2,\"base\":1,\"same\":[\"x\"]}"),
      std::string("\x01{\"id\":3,\"cmd\":\"save_state\",\"save\":2,\"same\":[]}"),
      std::string("\x01{\"id\":-3,\"cmd\":\"save_state\",\"save\":2,\"base\":1,\"same\":[]}"),
      std::string("\x01not json\x01x"),
      std::string("\x01"),
  };
  for (const auto& message : cases) {
    auto result = reused.rebuild(message);
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error(), bad) << message;
  }
  EXPECT_EQ(reused.kept_save(), 1u) << "a malformed message leaves the kept pieces alone";
}

}  // namespace
}  // namespace lumen::hosts

namespace lumen::hosts {
namespace {

TEST(SplitArrayMember, GivesTheFrameAndEachElementOfTheArray) {
  const std::string json =
      R"({"a":{"conversations":[1]},"conversations":[{"id":"x","t":"q\"uo\\\\"},[],"s\\\"]",7, {"n":[1,[2]]} ],)"
      R"("settings":{"k":"]"},"version":1})";
  auto split = split_array_member(json, "conversations");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->frame,
            R"({"a":{"conversations":[1]},"conversations":[],"settings":{"k":"]"},"version":1})");
  const std::vector<std::string_view> expected = {R"({"id":"x","t":"q\"uo\\\\"})", "[]", R"("s\\\"]")", "7",
                                                  R"({"n":[1,[2]]})"};
  EXPECT_EQ(split->elements, expected);

  // Spaces between tokens, as in a file someone formatted by hand; an empty array.
  auto spaced = split_array_member(" { \"version\" : 1 , \"conversations\" : [ ] } ", "conversations");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_TRUE(spaced->elements.empty());
  EXPECT_EQ(spaced->frame, " { \"version\" : 1 , \"conversations\" : [] } ");

  // Nothing to split: the answer then travels whole.
  for (const char* whole : {"null", "[1,2]", R"({"version":1})", R"({"conversations":{"a":1}})",
                            R"({"conversations":[1],"conversations":[2]})"}) {
    EXPECT_FALSE(split_array_member(whole, "conversations").has_value()) << whole;
  }
}

}  // namespace
}  // namespace lumen::hosts
