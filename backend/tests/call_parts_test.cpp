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

TEST(CallParts, JoinsPiecesInOrderAndAnswersTheWholeTextWithTheLast) {
  CallParts parts;
  const std::vector<std::string> pieces = {R"({"id":1,"cmd":"save_state",)", R"("args":{"state":{"a":"é€)",
                                           R"(😀"}}})"};
  std::string whole;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto result = parts.add(Piece{1, i, pieces.size()}, pieces[i]);
    ASSERT_TRUE(result.has_value()) << result.error();
    if (i + 1 < pieces.size()) {
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_TRUE(result->has_value());
      whole = **result;
    }
  }
  EXPECT_EQ(whole, pieces[0] + pieces[1] + pieces[2]);
  EXPECT_EQ(parts.open_count(), 0u);

  // A call in one piece is complete at once.
  auto single = parts.add(Piece{2, 0, 1}, "{}");
  ASSERT_TRUE(single.has_value() && single->has_value());
  EXPECT_EQ(**single, "{}");
}

TEST(CallParts, PiecesThatDoNotFollowEachOtherFailAndForgetTheTransfer) {
  struct Case {
    const char* what;
    Piece second;
  };
  for (const Case& c : {Case{"skipped a piece", Piece{5, 2, 3}}, Case{"started again", Piece{5, 0, 3}},
                        Case{"changed the count", Piece{5, 1, 4}}}) {
    CallParts parts;
    ASSERT_TRUE(parts.add(Piece{5, 0, 3}, "a").has_value());
    auto result = parts.add(c.second, "b");
    if (c.second.part == 0) {
      // Piece 0 again starts the transfer over: the page reloaded and numbers from the start.
      ASSERT_TRUE(result.has_value()) << c.what;
      ASSERT_TRUE(parts.add(Piece{5, 1, 3}, "c").has_value());
      auto last = parts.add(Piece{5, 2, 3}, "d");
      ASSERT_TRUE(last.has_value() && last->has_value());
      EXPECT_EQ(**last, "bcd") << c.what;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), "The call arrived in pieces that do not fit together.");
    // Whatever went wrong, the half-built call is gone and the next piece of it fails as well.
    EXPECT_FALSE(parts.add(Piece{5, 1, 3}, "b").has_value()) << c.what;
    EXPECT_EQ(parts.open_count(), 0u) << c.what;
  }

  // A piece of a call nobody started fails without touching the call that is under way.
  CallParts parts;
  ASSERT_TRUE(parts.add(Piece{5, 0, 2}, "a").has_value());
  EXPECT_FALSE(parts.add(Piece{6, 1, 2}, "x").has_value());
  auto last = parts.add(Piece{5, 1, 2}, "b");
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(**last, "ab");
}

TEST(CallParts, KeepsOnlyAFewAbandonedTransfers) {
  CallParts parts;
  for (std::uint64_t transfer = 1; transfer <= 10; ++transfer) {
    ASSERT_TRUE(parts.add(Piece{transfer, 0, 2}, "x").has_value());
  }
  EXPECT_EQ(parts.open_count(), 4u);
  // The newest still completes; the oldest were dropped.
  auto newest = parts.add(Piece{10, 1, 2}, "y");
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ(**newest, "xy");
  EXPECT_FALSE(parts.add(Piece{1, 1, 2}, "y").has_value());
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
