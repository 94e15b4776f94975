#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_support.h"

namespace lumen {
namespace {

using testing::read_text;
using testing::write_text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Headless, AScriptedSessionIsAnsweredLineByLineInOrder) {
  const testing::TempFolder folder;
  const std::string input =
      R"({"id":1,"cmd":"load_state","args":{}})"
      "\n"
      R"({"id":2,"cmd":"save_state","args":{"state":{"version":1,"current":"a","conversations":[{"id":"a"}],"settings":{"b":1,"a":2,"models":{"openai":"sk-123"}}}}})"
      "\n"
      "\n"
      R"({"id":3,"cmd":"load_state"})"
      "\n"
      R"({"id":"four","cmd":"save_key","args":{"provider":"google","key":"AIza-k"}})"
      "\n"
      R"({"id":5,"cmd":"key_status","args":{}})"
      "\n"
      R"({"id":6,"cmd":"save_key","args":{"provider":"ollama","key":"x"}})"
      "\n"
      R"({"id":7,"cmd":"stop","args":{"id":"nothing"}})"
      "\n"
      R"({"id":8,"cmd":"missing_command","args":{}})"
      "\n"
      R"({"id":9,"cmd":"save_state","args":{}})"
      "\n"
      "this is not json\n"
      R"({"id":10,"cmd":"open_link","args":{"url":"ftp://example.com"}})";  // no newline at the end
  const auto run = testing::run_headless(folder / "data", input);
  EXPECT_EQ(run.status, 0);
  const auto out = lines_of(run.output);
  const std::vector<std::string> expected = {
      R"({"id":1,"ok":null})",
      R"({"id":2,"ok":null})",
      R"({"id":3,"ok":{"conversations":[{"id":"a"}],"current":"a","settings":{"a":2,"b":1,"models":{}},"version":1}})",
      R"({"id":"four","ok":null})",
      R"({"id":5,"ok":{"anthropic":false,"google":true,"openai":false,"openrouter":false}})",
      R"({"id":6,"error":"Unknown provider"})",
      R"({"id":7,"ok":null})",
      R"({"id":8,"error":"The command missing_command was not found."})",
      R"({"id":9,"error":"The command save_state needs the argument state."})",
      out.size() > 9 ? out[9] : "",
      R"({"id":10,"error":"Only HTTP and HTTPS links can be opened"})",
  };
  EXPECT_EQ(out, expected);
  ASSERT_GT(out.size(), 9u);
  EXPECT_EQ(out[9].rfind(R"({"id":null,"error":"The call could not be read: )", 0), 0u) << out[9];
  EXPECT_EQ(
      read_text(folder / "data" / "state.json"),
      R"({"conversations":[{"id":"a"}],"current":"a","settings":{"a":2,"b":1,"models":{}},"version":1})");
}

TEST(Headless, LinesLongerThanItsReadsArriveWhole) {
  // Saves carry the whole history on one line: several megabytes between short lines.
  const testing::TempFolder folder;
  const std::string big(5u << 19, 'x');
  const std::string state = R"({"data":")" + big + R"(","version":1})";
  const std::string input = R"({"id":1,"cmd":"save_state","args":{"state":)" + state + "}}\n" +
                            R"({"id":2,"cmd":"stop","args":{"id":"a"}})"
                            "\n" +
                            R"({"id":3,"cmd":"save_state","args":{"state":)" + state + "}}\n" +
                            R"({"id":4,"cmd":"load_state","args":{}})";
  const auto run = testing::run_headless(folder / "data", input);
  EXPECT_EQ(run.status, 0);
  const auto out = lines_of(run.output);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], R"({"id":1,"ok":null})");
  EXPECT_EQ(out[1], R"({"id":2,"ok":null})");
  EXPECT_EQ(out[2], R"({"id":3,"ok":null})");
  EXPECT_TRUE(out[3] == R"({"id":4,"ok":)" + state + "}") << out[3].substr(0, 80);
}

TEST(Headless, AFileDropLineIsWhatTakeDroppedAnswers) {
  // Tests that play a desktop host's page tell the backend what was dropped on the window; a host line that
  // is not a well-formed drop is a call like any other, and answered as one.
  const testing::TempFolder folder;
  const auto notes = folder / "notes \u00e9.txt";
  write_text(notes, "2 + 2 = 4\n");
  const std::string input = R"({"host":"drop","paths":[")" + notes.string() + "\"]}\n" +
                            R"({"id":1,"cmd":"take_dropped","args":{}})"
                            "\n" +
                            R"({"host":"drop","paths":"not a list"})"
                            "\n";
  auto out = lines_of(testing::run_headless(folder / "data", input).output);
  std::sort(out.begin(), out.end());
  ASSERT_EQ(out.size(), 2u);
  // The file as an import answers it: "2 + 2 = 4\n" in Base64.
  EXPECT_EQ(out[0],
            "{\"id\":1,\"ok\":[{\"data\":\"MiArIDIgPSA0Cg==\",\"mime\":\"text/plain\","
            "\"name\":\"notes \u00e9.txt\"}]}");
  EXPECT_EQ(out[1], R"({"id":null,"error":"The call does not name a command."})");
}

TEST(Headless, EndOfInputWithNothingSentExitsCleanly) {
  const testing::TempFolder folder;
  const auto run = testing::run_headless(folder / "data", "");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace lumen
