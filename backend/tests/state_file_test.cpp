#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace lumen {
namespace {

using testing::read_text;
using testing::write_text;

class StateFileTest : public testing::BackendTest {
 protected:
  kernel::Reply save(const std::string& state_json) {
    return call("save_state", R"({"state":)" + state_json + "}");
  }
  kernel::Reply load() { return call("load_state"); }
  std::string file(const char* name) { return read_text(data / name); }
  bool exists(const char* name) { return std::filesystem::exists(data / name); }
};

TEST_F(StateFileTest, SavesKeepThePreviousFileAsBackup) {
  EXPECT_EQ(*load(), "null");  // first run: nothing stored, and nothing created but the folder
  EXPECT_TRUE(std::filesystem::is_directory(data));

  ASSERT_EQ(*save(R"({"version":1,"n":1})"), "null");
  EXPECT_EQ(file("state.json"), R"({"n":1,"version":1})");
  // The first save had no earlier file to keep, so a backup here would be an empty or invented
  // one.
  EXPECT_FALSE(exists("state.backup.json"));
  EXPECT_FALSE(exists("state.tmp"));

  ASSERT_EQ(*save(R"({"version":1,"n":2})"), "null");
  // Two more saves show that the backup follows along: after 1, 2 and 3 it holds 2, not the
  // oldest.
  ASSERT_EQ(*save(R"({"version":1,"n":3})"), "null");
  EXPECT_EQ(file("state.json"), R"({"n":3,"version":1})");
  EXPECT_EQ(file("state.backup.json"), R"({"n":2,"version":1})");
  // The backup must be its own file, or rewriting one would change the other.
  EXPECT_EQ(std::filesystem::hard_link_count(data / "state.json"), 1u);
  EXPECT_EQ(*load(), R"({"n":3,"version":1})");
}

TEST_F(StateFileTest, WritesCompactUtf8WithMembersSortedAtEveryLevel) {
  const std::string doc =
      "{\"version\":1,\"settings\":{\"openDelay\":0.2,\"display\":-1,\"models\":{\"openai\":\"gpt-x\"},"
      "\"closeDelay\":1.0},\"current\":\"c1\",\"conversations\":[{\"title\":\"Caf\xC3\xA9 \xF0\x9F\x98\x80\","
      "\"id\":\"c1\",\"updated\":1733000000000,\"messages\":[]}]}";
  // Numbers must keep their kind: 1.0 stays a double and 1733000000000, too large for 32 bits,
  // stays an integer. The accented letter and the emoji are stored as raw UTF-8, not as escapes.
  ASSERT_EQ(*save(doc), "null");
  EXPECT_EQ(file("state.json"),
            "{\"conversations\":[{\"id\":\"c1\",\"messages\":[],\"title\":\"Caf\xC3\xA9 \xF0\x9F\x98\x80\","
            "\"updated\":1733000000000}],\"current\":\"c1\",\"settings\":{\"closeDelay\":1.0,\"display\":-1,"
            "\"models\":{\"openai\":\"gpt-x\"},\"openDelay\":0.2},\"version\":1}");
}

TEST_F(StateFileTest, UnreadableOrForeignFilesAreReportedAndLeftAlone) {
  // The first two contents do not parse. The others do, but lack the integer version 1: 1.0 and
  // "1" are refused just like 2.
  struct Case {
    std::string content;
    const char* error;
  } cases[] = {
      {"{\"version\":1,", "Saved history could not be read. It has been preserved."},
      {"", "Saved history could not be read. It has been preserved."},
      {"[]", "This history version is not supported. The original file has been preserved."},
      {"\"text\"", "This history version is not supported. The original file has been preserved."},
      {"{\"version\":2}", "This history version is not supported. The original file has been preserved."},
      {"{\"version\":1.0}", "This history version is not supported. The original file has been preserved."},
      {"{\"version\":\"1\"}", "This history version is not supported. The original file has been preserved."},
  };
  std::filesystem::create_directories(data);
  write_text(data / "state.backup.json", "{\"version\":1,\"settings\":{\"models\":{\"openai\":\"sk-old\"}}}");
  for (const auto& c : cases) {
    write_text(data / "state.json", c.content);
    auto reply = load();
    ASSERT_FALSE(reply) << c.content;
    EXPECT_EQ(reply.error(), c.error) << c.content;
    EXPECT_EQ(file("state.json"), c.content);
  }
  // A failed load touches nothing, not even the backup's stray key.
  EXPECT_EQ(file("state.backup.json"), "{\"version\":1,\"settings\":{\"models\":{\"openai\":\"sk-old\"}}}");
  // Nor may a refused load have moved sk-old into the credential store, so openai still shows no
  // key.
  EXPECT_EQ(*call("key_status"), R"({"anthropic":false,"google":false,"openai":false,"openrouter":false})");
}

TEST_F(StateFileTest, SavingAnotherVersionWritesNothing) {
  ASSERT_EQ(*save(R"({"version":1,"n":1})"), "null");
  // A missing version, a version of 1.0 and values that are not objects all get the same sentence.
  for (const char* bad : {R"({"version":2})", R"({"version":1.0})", R"({"n":1})", "[]", "null"}) {
    auto reply = save(bad);
    ASSERT_FALSE(reply) << bad;
    EXPECT_EQ(reply.error(), "Invalid history version");
  }
  EXPECT_EQ(file("state.json"), R"({"n":1,"version":1})");
  // The version is checked before the files are touched: had the backup step run first, n 1 would
  // be here too.
  EXPECT_FALSE(exists("state.backup.json"));
  EXPECT_FALSE(exists("state.tmp"));
}

TEST_F(StateFileTest, AKeyInTheModelChoicesMovesToTheCredentialStoreOnLoad) {
  std::filesystem::create_directories(data);
  // The spaces around the key are deliberate, since it must be stored trimmed. The other two
  // members show that ordinary model names and values that are not strings stay.
  write_text(
      data / "state.json",
      R"({"version":1,"settings":{"models":{"openai":"  sk-live-123 ","anthropic":"claude-x","ollama":7}}})");
  write_text(data / "state.backup.json",
             R"({"version":1,"settings":{"models":{"openai":"  sk-live-123 "}}})");

  auto reply = load();
  ASSERT_TRUE(reply) << reply.error();
  const std::string cleaned = R"({"settings":{"models":{"anthropic":"claude-x","ollama":7}},"version":1})";
  EXPECT_EQ(*reply, cleaned);
  EXPECT_EQ(file("state.json"), cleaned);
  // The backup is cleaned in the same load, or the key would stay readable on disk there.
  EXPECT_EQ(file("state.backup.json"), R"({"settings":{"models":{}},"version":1})");
  EXPECT_FALSE(exists("state.tmp"));
  EXPECT_EQ(*keys().read("openai.com.kestrow.lumen"), "sk-live-123");

  // Once the key is stored, a model equal to it is dropped on save as well.
  ASSERT_EQ(*save(R"({"version":1,"settings":{"models":{"openai":"sk-live-123","google":"gemini-x"}}})"),
            "null");
  EXPECT_EQ(file("state.json"), R"({"settings":{"models":{"google":"gemini-x"}},"version":1})");
}

// A load that finds the state file clean reads the backup's bytes rather than parsing it, yet a key a load
// left in the backup (it stopped after cleaning the state file) is still found however the text is written.
TEST_F(StateFileTest, AKeyLeftInTheBackupIsCleanedWhenTheStateFileIsClean) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":1,"settings":{"models":{"openai":"sk-old"}}})",
       R"({"settings":{"models":{}},"version":1})"},
      {"{\"version\":1,\n  \"settings\" : { \"models\" : { \"openai\" : \" Bearer x\", \"google\": \"g-1\" } "
       "} }",
       R"({"settings":{"models":{"google":"g-1"}},"version":1})"},
      {R"({"version":1,"settings":{"models":{"openai":"\u0073k-escaped"}}})",
       R"({"settings":{"models":{}},"version":1})"},
      // Text that reads like the member inside a message, and a value "models", come before the real one.
      {R"({"conversations":[{"text":"\"models\":{\"a\":\"b\"} \\"}],"tab":"models",)"
       R"("settings":{"models":{"google":"AIza1"}},"version":1})",
       R"({"conversations":[{"text":"\"models\":{\"a\":\"b\"} \\"}],"settings":{"models":{}},"tab":"models",)"
       R"("version":1})"},
  };
  // A long backup is looked through a piece of 256 KiB at a time: the member cut by a piece's end, and one
  // far past the first piece.
  for (const size_t at : {(size_t{256} << 10) - 3, size_t{5} << 20}) {
    const std::string text(at - 43, 'x');
    cases.emplace_back(
        R"({"conversations":[{"text":")" + text +
            R"("}],"settings":{"models":{"openai":"sk-x"}},)"
            R"("version":1})",
        R"({"conversations":[{"text":")" + text + R"("}],"settings":{"models":{}},"version":1})");
    ASSERT_EQ(cases.back().first.find("\"models\""), at);
  }
  std::filesystem::create_directories(data);
  for (const auto& [backup, cleaned] : cases) {
    SCOPED_TRACE(backup.substr(0, 200));
    write_text(data / "state.json", R"({"version":1})");
    write_text(data / "state.backup.json", backup);
    auto reply = load();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"version":1})");
    EXPECT_EQ(file("state.backup.json"), cleaned);
  }
}

// Moving an old key to the credential store is a courtesy: when the store refuses it (locked, unreachable, or
// a key longer than it takes), the history still loads without the key, and the student is told once.
TEST_F(StateFileTest, AKeyTheStoreRefusesIsDroppedAndTheHistoryStillLoads) {
  std::filesystem::create_directories(data);
  write_text(data / "state.json",
             R"({"version":1,"conversations":[{"id":"c1"}],"settings":{"models":{"google":"AIzaSyExample",)"
             R"("openai":"gpt-x"}}})");
  keys().fail_writes_with("The keyring is locked.");
  auto reply = load();
  ASSERT_TRUE(reply) << reply.error();
  const std::string expected =
      R"({"conversations":[{"id":"c1"}],"settings":{"models":{"openai":"gpt-x"}},"version":1})";
  EXPECT_EQ(*reply, expected);
  EXPECT_EQ(file("state.json"), expected);
  const auto events = static_cast<platform::fake::RecordingEvents&>(*platform.events).events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "notice");
  EXPECT_EQ(
      events[0].second,
      "\"The Google API key kept in your history could not be moved to the system's credential store, so "
      "it was removed from the history: enter it again in Settings.\"");
  // Said once: the next load finds nothing to drop.
  ASSERT_TRUE(load());
  EXPECT_EQ(static_cast<platform::fake::RecordingEvents&>(*platform.events).events().size(), 1u);
}

TEST_F(StateFileTest, LeftoverTemporaryFileIsIgnoredAndReplaced) {
  ASSERT_EQ(*save(R"({"version":1,"n":1})"), "null");
  // What a save cut off midway would leave behind. Loading must answer from state.json, and the
  // next save must write over the leftover.
  write_text(data / "state.tmp", "{\"version\":1,\"half-writ");
  EXPECT_EQ(*load(), R"({"n":1,"version":1})");
  ASSERT_EQ(*save(R"({"version":1,"n":2})"), "null");
  EXPECT_FALSE(exists("state.tmp"));
  EXPECT_EQ(file("state.json"), R"({"n":2,"version":1})");
}

TEST_F(StateFileTest, AHandEditedFileIsAnsweredOnOneLine) {
  std::filesystem::create_directories(data);
  write_text(data / "state.json", "{\n  \"version\": 1,\n  \"b\": [1, 2]\n}\n");
  // The reply is the parsed document written out again, hence the lost line breaks and b ahead of
  // version.
  EXPECT_EQ(*load(), R"({"b":[1,2],"version":1})");
}

TEST_F(StateFileTest, FileSystemFailuresReadAsSentencesAndKeepTheGoodFile) {
  ASSERT_EQ(*save(R"({"version":1,"n":1})"), "null");

  // Something in the way of the temporary file.
  std::filesystem::create_directory(data / "state.tmp");
  // A directory under that name cannot be opened for writing. The save fails before state.json is
  // replaced, so n stays 1.
  auto reply = save(R"({"version":1,"n":2})");
  ASSERT_FALSE(reply);
#ifdef _WIN32
  // The reason is the system's own text, which differs between Windows versions ("Access is denied").
  EXPECT_EQ(reply.error().rfind("Could not write state.tmp: Access", 0), 0u) << reply.error();
#else
  EXPECT_EQ(reply.error(), "Could not write state.tmp: Is a directory");
#endif
  EXPECT_EQ(file("state.json"), R"({"n":1,"version":1})");
  std::filesystem::remove(data / "state.tmp");

  // The data folder's place is taken by a file.
  std::filesystem::remove_all(data);
  // With a plain file at the folder's path, the folder can neither be created nor looked into.
  write_text(data, "not a folder");
  reply = save(R"({"version":1,"n":3})");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Could not create the folder"), std::string::npos) << reply.error();
  EXPECT_EQ(read_text(data), "not a folder");
  // Loading must fail too: a folder that cannot be looked into is not a first run, which would
  // answer null.
  ASSERT_FALSE(load());
}

// A save writes integers as integers, however long; and a file's text reads the same whether it is answered
// as it is (one line) or written afresh (a hand-edited file on several lines).
TEST_F(StateFileTest, NumbersAndTextReadTheSameOnEveryPath) {
  const std::string numbers =
      "[100000000000000000000,-123123123123123123123123123123,18446744073709551616,1.5]";
  ASSERT_EQ(*save(R"({"version":1,"n":)" + numbers + "}"), "null");
  EXPECT_EQ(file("state.json"), R"({"n":)" + numbers + R"(,"version":1})");
  EXPECT_EQ(*load(), R"({"n":)" + numbers + R"(,"version":1})");
  write_text(data / "state.json", "{\"version\":1,\n\"n\":" + numbers + "}");
  EXPECT_EQ(*load(), R"({"n":)" + numbers + R"(,"version":1})");

  const auto decoded = [](const std::string& answer) {
    common::JsonDocument doc;
    EXPECT_TRUE(common::parse(answer, doc)) << answer;
    return std::string(common::string_member(doc, "t"));
  };
  write_text(data / "state.json", R"({"t":"a\ud800b","version":1})");
  const std::string one_line = decoded(*load());
  write_text(data / "state.json", "{\"t\":\"a\\ud800b\",\n\"version\":1}");
  const std::string rewritten = decoded(*load());
  EXPECT_EQ(one_line,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(rewritten, one_line);
}

// Integers too long for 64 bits are text to nothing but the writer: a command that wants text refuses one,
// and a command that wants a number takes its value.
TEST_F(StateFileTest, AnIntegerBeyondSixtyFourBitsIsNeverTakenForText) {
  auto reply = call("open_link", R"({"url":123456789012345678901234567890})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The argument url of the command open_link must be text.");
  auto named = kernel::parse_call(R"({"id":1,"cmd":123456789012345678901234567890,"args":{}})");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().second, "The call does not name a command.");
}

// A load made ahead of the page's answers the page's own load only while the file is the one it read, and
// changes nothing itself.
TEST_F(StateFileTest, ALoadAheadAnswersOnlyForTheFileItRead) {
  std::filesystem::create_directories(data);
  auto& store = commands->state;
  const std::string one = R"({"n":1,"version":1})";
  const std::string two = R"({"n":22,"version":1})";
  write_text(data / "state.json", one);
  store.preload();
  // Whatever is now on disk is what a load answers: the kept answer stands only for the file it was read
  // from.
  write_text(data / "state.json", two);
  std::filesystem::last_write_time(
      data / "state.json", std::filesystem::last_write_time(data / "state.json") + std::chrono::seconds(1));
  EXPECT_EQ(*load(), two);

  store.preload();
  EXPECT_EQ(*load(), two);
  // Taken once: the next load reads the file again.
  write_text(data / "state.json", one);
  std::filesystem::last_write_time(
      data / "state.json", std::filesystem::last_write_time(data / "state.json") + std::chrono::seconds(2));
  EXPECT_EQ(*load(), one);

  // A save in between makes the kept answer stale.
  store.preload();
  ASSERT_EQ(*save(R"({"version":1,"n":3})"), "null");
  EXPECT_EQ(*load(), R"({"n":3,"version":1})");

  // A load ahead changes nothing (it may run before this process knows it is the only one): a key to move out
  // is left for the page's load.
  const std::string with_key = R"({"version":1,"settings":{"models":{"openai":"sk-live-9"}}})";
  write_text(data / "state.json", with_key);
  store.preload();
  EXPECT_EQ(file("state.json"), with_key);
  EXPECT_FALSE(keys().read("openai.com.kestrow.lumen").has_value());
  EXPECT_EQ(*load(), R"({"settings":{"models":{}},"version":1})");
  EXPECT_EQ(*keys().read("openai.com.kestrow.lumen"), "sk-live-9");
}

}  // namespace
}  // namespace lumen
