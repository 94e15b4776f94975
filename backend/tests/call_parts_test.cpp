#include "main/call_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumen::main {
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

TEST(CallParts, KeepsOnlyTheNewestFewUnfinishedCalls) {
  CallParts parts;
  // Numbers are random, so the oldest is the first to arrive, not the lowest.
  const std::uint64_t transfers[] = {90, 10, 70, 30, 50, 20};
  for (std::uint64_t transfer : transfers) ASSERT_TRUE(parts.add(Piece{transfer, 0, 2}, "x").has_value());
  EXPECT_EQ(parts.open_count(), 4u);
  for (std::uint64_t dropped : {90, 10}) {
    auto again = parts.add(Piece{dropped, 1, 2}, "y");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value()) << dropped << " started over instead of completing";
  }
  auto kept = parts.add(Piece{20, 1, 2}, "y");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ(**kept, "xy");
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
}  // namespace lumen::main
