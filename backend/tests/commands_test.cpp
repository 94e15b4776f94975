#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "features/open_link.h"
#include "test_support.h"

namespace lumen {
namespace {

using testing::BackendTest;

// An absent argument is reported as needed, while one that is present with the wrong type, null
// included, is reported by its type. Arguments given as an array count as having none, and an
// undeclared argument is ignored.
TEST_F(BackendTest, ArgumentsAreCheckedBeforeAnyHandlerRuns) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: the arguments pass the check
  } cases[] = {
      {"save_state", "{}", "The command save_state needs the argument state."},
      {"save_state", R"({"state":null})", "Invalid history version"},  // any JSON value passes the check
      {"save_key", R"({"provider":"openai"})", "The command save_key needs the argument key."},
      {"save_key", R"({"provider":1,"key":""})",
       "The argument provider of the command save_key must be text."},
      {"save_key", R"({"provider":"openai","key":null})",
       "The argument key of the command save_key must be text."},
      {"stop", "{}", "The command stop needs the argument id."},
      {"stop", R"({"id":7})", "The argument id of the command stop must be text."},
      {"open_link", R"({"url":["https://example.com"]})",
       "The argument url of the command open_link must be text."},
      {"open_link", "[]", "The command open_link needs the argument url."},
      {"load_state", R"({"unexpected":1})", nullptr},
      {"key_status", "{}", nullptr},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(reply) << c.command << " " << c.args << ": " << reply.error();
    } else {
      ASSERT_FALSE(reply) << c.command << " " << c.args;
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  // save_key failed its check, so nothing was stored.
  EXPECT_EQ(*call("key_status"), R"({"anthropic":false,"google":false,"openai":false,"openrouter":false})");
  // The null state did reach its handler, which refused it without writing a history file.
  EXPECT_FALSE(std::filesystem::exists(data / "state.json"));
}

TEST(CommandTable, DisplayIndexTakesOnlyNullAbsentOrAWholeNumber) {
  kernel::Command resize{"resize",
                         {{"width", kernel::ArgKind::Number},
                          {"height", kernel::ArgKind::Number},
                          {"display", kernel::ArgKind::DisplayIndex}},
                         kernel::RunsOn::EventLoop,
                         nullptr};
  struct Case {
    const char* args;
    bool ok;
  } cases[] = {
      {R"({"width":600,"height":320})", true},
      {R"({"width":600,"height":320,"display":null})", true},
      {R"({"width":600.5,"height":1,"display":0})", true},
      {R"({"width":1,"height":1,"display":3})", true},
      {R"({"width":1,"height":1,"display":-1})", false},
      {R"({"width":1,"height":1,"display":1.5})", false},
      {R"({"width":1,"height":1,"display":"1"})", false},
      {R"({"width":"1","height":1})", false},
  };
  for (const auto& c : cases) {
    common::JsonDocument doc;
    ASSERT_TRUE(common::parse(c.args, doc));
    EXPECT_EQ(kernel::check_arguments(resize, doc).has_value(), c.ok) << c.args;
  }
}

TEST_F(BackendTest, UnknownCommandsAndBrokenCallsSettleWithASentence) {
  auto reply = call("launch_rockets");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The command launch_rockets was not found.");

  for (const char* text : {"not json", "[1,2]", R"({"id":3})", R"({"id":4,"cmd":5})"}) {
    auto parsed = kernel::parse_call(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_FALSE(parsed.error().second.empty());
  }
  EXPECT_EQ(kernel::parse_call(R"({"id":"x-1","cmd":5})").error().first, R"("x-1")");
}

TEST_F(BackendTest, StopSetsOnlyTheNamedSignalAndIgnoresUnknownIds) {
  // A stop for an id that is not in the table succeeds quietly.
  EXPECT_EQ(*call("stop", R"({"id":"never-used"})"), "null");

  auto first = backend->runtime().stop_table.insert("req-1");
  auto second = backend->runtime().stop_table.insert("req-2");
  int woken = 0;
  // The callback runs within the stop call itself, so woken can be read right after it without
  // waiting.
  first->on_set([&] { ++woken; });
  EXPECT_EQ(*call("stop", R"({"id":"req-1"})"), "null");
  EXPECT_TRUE(first->is_set());
  EXPECT_FALSE(second->is_set());
  EXPECT_EQ(woken, 1);
  // A waker registered after the stop runs at once, so a late waiter cannot miss it.
  first->on_set([&] { ++woken; });
  EXPECT_EQ(woken, 2);

  // The entry belongs to its request: a finished request removes only its own signal.
  auto replacement = backend->runtime().stop_table.insert("req-2");
  // remove takes the signal as well as the id. The entry req-2 now holds replacement, so removing
  // it with the older signal changes nothing, and the size stays 2: req-1 and the replacement.
  backend->runtime().stop_table.remove("req-2", second);
  EXPECT_EQ(backend->runtime().stop_table.size(), 2u);
  backend->runtime().stop_table.remove("req-2", replacement);
  backend->runtime().stop_table.remove("req-1", first);
  EXPECT_EQ(backend->runtime().stop_table.size(), 0u);
}

// A flood of task calls (1,500 model lists here) meets a bounded pool: the workers fill up, a bounded number
// of calls wait their turn, and the rest are refused at once with a sentence. Every call settles, no thread
// is added past the pool's size, and the pool serves again once the flood has drained.
TEST_F(BackendTest, TaskCallsRunOnABoundedPoolAndTheOverflowIsRefused) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  size_t started = 0;
  const auto let_go = [&] {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  };
  // Whatever fails below, the blocked workers are let go before the backend waits for them.
  std::shared_ptr<void> guard(nullptr, [&](void*) { let_go(); });
  auto& pool = backend->task_pool();
  const size_t blockers = kernel::Backend::kTaskWorkers + kernel::Backend::kWaitingTasks;
  for (size_t i = 0; i < blockers; ++i) {
    ASSERT_TRUE(pool.try_post([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    })) << i;
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started == kernel::Backend::kTaskWorkers; });
  }

  std::vector<std::future<kernel::Reply>> answers;
  for (int i = 0; i < 1500; ++i) {
    auto parsed = kernel::parse_call(R"({"id":1,"cmd":"take_dropped","args":{}})");
    ASSERT_TRUE(parsed);
    auto answer = std::make_shared<std::promise<kernel::Reply>>();
    answers.push_back(answer->get_future());
    backend->dispatch(std::move(*parsed),
                      [answer](const kernel::Call&, kernel::Reply r) { answer->set_value(r); });
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::unexpected(std::string(kernel::kTooManyTasks)));
  }
  EXPECT_EQ(pool.threads(), kernel::Backend::kTaskWorkers);

  let_go();
  backend->wait_for_tasks();
  EXPECT_EQ(started, blockers);
  EXPECT_EQ(call("take_dropped").value_or("failed"), "[]");
  EXPECT_EQ(pool.threads(), kernel::Backend::kTaskWorkers);
}

// A link is checked in stages, and the sentence shows which one refused it: text that does not
// parse as an absolute URL, then a scheme other than HTTP or HTTPS or any user information, then
// control characters. The tab inside javascript therefore gets the scheme's sentence and not the
// one about tabs.
TEST_F(BackendTest, OpenLinkAcceptsOnlyPlainWebAddressesAndPassesThemUnchanged) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://Example.com/A%20b?q=1#Frag", nullptr},
      {"HTTP://example.com", nullptr},
      {"mailto:someone@example.com", "Only HTTP and HTTPS links can be opened"},
      {"file:///etc/passwd", "Only HTTP and HTTPS links can be opened"},
      {"javascript:alert(1)", "Only HTTP and HTTPS links can be opened"},
      {"java\tscript:alert(1)", "Only HTTP and HTTPS links can be opened"},
      {"data:text/html,<script>alert(1)</script>", "Only HTTP and HTTPS links can be opened"},
      {"vbscript:msgbox(1)", "Only HTTP and HTTPS links can be opened"},
      {"lumen://localhost/lumen.html", "Only HTTP and HTTPS links can be opened"},
      {"https://user@example.com/", "Only HTTP and HTTPS links can be opened"},
      {"https://:secret@example.com/", "Only HTTP and HTTPS links can be opened"},
      {"/relative/path", "Invalid URL"},
      {"", "Invalid URL"},
      {"https://exa mple.com", "Invalid URL"},
      // Accepted by the parser, which skips them, but never handed on.
      {"https://example.com/a\nb",
       "Links with line breaks, tabs or other control characters are not opened."},
      {"https://exa\r\nmple.com/",
       "Links with line breaks, tabs or other control characters are not opened."},
      {"https://example.com/\tx", "Links with line breaks, tabs or other control characters are not opened."},
      {"https://example.com/\x01",
       "Links with line breaks, tabs or other control characters are not opened."},
      {"https://example.com/\x7f",
       "Links with line breaks, tabs or other control characters are not opened."},
  };
  for (const auto& c : cases) {
    // quote escapes the tabs, line breaks and control bytes, so the call stays valid JSON and the
    // characters reach the handler intact.
    auto reply = call("open_link", R"({"url":)" + common::quote(c.url) + "}");
    if (c.error == nullptr) {
      EXPECT_EQ(reply.value_or("failed"), "null") << c.url;
    } else {
      ASSERT_FALSE(reply) << c.url;
      EXPECT_EQ(reply.error(), c.error) << c.url;
    }
  }
  // Exactly the two accepted links arrived, in order and with their capitals and escapes
  // untouched; none of the refused ones got as far as the launcher.
  EXPECT_EQ(launcher().opened(),
            (std::vector<std::string>{"https://Example.com/A%20b?q=1#Frag", "HTTP://example.com"}));

  // A failure in the launcher comes back as the command's error, word for word.
  launcher().failure = "Could not open the link: No such file or directory.";
  EXPECT_EQ(call("open_link", R"({"url":"https://example.com"})").error(),
            "Could not open the link: No such file or directory.");
}

}  // namespace
}  // namespace lumen
