#include "native/paste_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "native/commands.h"
#include "test_support.h"

namespace lumen {
namespace {

using platform::KeyState;
using Events = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kBlocked = "Choose an accessible editable field. You can copy the answer instead.";
constexpr const char* kSent = R"({"canRestore":true,"confirmed":false,"status":"Paste sent"})";

// Stands in for the paste into another application. Every paste waits until the test answers it, so a test
// can act while a paste is in flight; answers given beforehand are used in order.
class FakePaste {
 public:
  static constexpr auto kHangGuard = std::chrono::seconds(10);

  native::PasteFunction function() {
    return [this](const std::string& text) {
      std::unique_lock lock(mutex_);
      texts_.push_back(text);
      changed_.notify_all();
      // Bounded only so that a fault starting an extra paste fails the test instead of hanging it.
      if (!changed_.wait_for(lock, kHangGuard, [this] { return !answers_.empty(); })) {
        return kernel::Reply(std::unexpected(std::string("The test gave this paste no answer.")));
      }
      auto answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    };
  }
  void answer(kernel::Reply result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(result));
    changed_.notify_all();
  }
  [[nodiscard]] bool wait_started(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return texts_.size() >= count; });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::deque<kernel::Reply> answers_;
};

// A facility whose unregistration can be made to fail, as Windows may.
class StubbornShortcuts : public platform::fake::FakeShortcuts {
 public:
  std::expected<void, std::string> remove(const std::string& accelerator) override {
    if (!refuse_removal.empty()) return std::unexpected(refuse_removal);
    return FakeShortcuts::remove(accelerator);
  }
  std::string refuse_removal;
};

class PasteQueueTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    platform.shortcuts = std::make_unique<StubbornShortcuts>();
  }
  void TearDown() override {
    paste.answer(std::unexpected(std::string("test over")));  // never leave a paste task waiting
    BackendTest::TearDown();
  }

  StubbornShortcuts& shortcuts() { return static_cast<StubbornShortcuts&>(*platform.shortcuts); }
  Events events() { return static_cast<platform::fake::RecordingEvents&>(*platform.events).events(); }
  kernel::PasteQueue queue() {
    return backend->runtime().paste_queue.with([](kernel::PasteQueue& q) { return q; });
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& item : queue().items) out.push_back(item.id);
    return out;
  }
  bool registered() { return shortcuts().is_registered(native::kPasteShortcut); }

  std::expected<void, std::string> start(std::vector<kernel::QueueItem> items, std::string session = "s1",
                                         bool active = true) {
    return native::set_queue(*backend, std::move(items), active, std::move(session), paste.function());
  }
  // A use of the chord: true when the facility still had it registered.
  bool release() { return shortcuts().trigger(native::kPasteShortcut, KeyState::Released); }
  // Answers the paste in flight and waits until its task has settled the queue and reported.
  void finish(kernel::Reply result) {
    paste.answer(std::move(result));
    backend->wait_for_tasks();
  }

  FakePaste paste;
};

TEST_F(PasteQueueTest, EachReleasePastesTheNextItemAndTheLastOneFreesTheChord) {
  ASSERT_TRUE(start({{"a", "Answer A"}, {"b", "Answer B"}}));
  EXPECT_TRUE(registered());
  EXPECT_TRUE(queue().active);

  // Holding the chord pastes nothing.
  EXPECT_TRUE(shortcuts().trigger(native::kPasteShortcut, KeyState::Pressed));
  EXPECT_FALSE(queue().busy);

  EXPECT_TRUE(release());
  ASSERT_TRUE(paste.wait_started(1));
  EXPECT_TRUE(queue().busy);
  // A second use while the first paste runs is dropped, not remembered.
  EXPECT_TRUE(release());
  finish(kSent);
  EXPECT_EQ(paste.texts(), std::vector<std::string>{"Answer A"});
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  EXPECT_TRUE(queue().active);
  EXPECT_FALSE(queue().busy);
  EXPECT_TRUE(registered());

  // A reply without a boolean canRestore reports false.
  EXPECT_TRUE(release());
  finish(R"({"canRestore":"yes","status":"Paste sent"})");
  EXPECT_EQ(paste.texts(), (std::vector<std::string>{"Answer A", "Answer B"}));
  EXPECT_EQ(events(), (Events{{"queue-sent", R"({"canRestore":true,"itemId":"a","session":"s1"})"},
                              {"queue-sent", R"({"canRestore":false,"itemId":"b","session":"s1"})"}}));
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(queue().active);
  EXPECT_FALSE(registered());
  EXPECT_FALSE(release());
}

TEST_F(PasteQueueTest, OnePasteRemovesEveryItemWithTheSameId) {
  ASSERT_TRUE(start({{"x", "first"}, {"y", "other"}, {"x", "first again"}}));
  release();
  finish(kSent);
  EXPECT_EQ(ids(), std::vector<std::string>{"y"});
  EXPECT_TRUE(queue().active);
}

TEST_F(PasteQueueTest, AFailedPasteStopsTheQueueAndKeepsItsItem) {
  ASSERT_TRUE(start({{"a", "A"}, {"b", "B"}}, "conversation-1"));
  release();
  finish(std::unexpected(std::string(kBlocked)));
  EXPECT_EQ(events(), (Events{{"queue-error", std::string(R"({"error":")") + kBlocked +
                                                  R"(","session":"conversation-1"})"}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(queue().active);
  EXPECT_FALSE(registered());

  // Starting again pastes the kept head first.
  ASSERT_TRUE(start(queue().items, "conversation-1"));
  release();
  finish(kSent);
  EXPECT_EQ(paste.texts(), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
}

TEST_F(PasteQueueTest, APasteThatEndsAfterTheQueueWasReplacedLeavesTheNewQueueAlone) {
  struct Case {
    const char* name;
    kernel::Reply outcome;
    const char* event;
  };
  const Case cases[] = {
      {"sent", kSent, R"({"canRestore":true,"itemId":"a","session":"old"})"},
      {"failed", std::unexpected(std::string(kBlocked)),
       R"({"error":"Choose an accessible editable field. You can copy the answer instead.","session":"old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start({{"a", "A"}}, "old"));
    const size_t before = paste.texts().size();
    release();
    ASSERT_TRUE(paste.wait_started(before + 1));

    // The new list holds the pasted id again: only the generation keeps it from being taken out.
    ASSERT_TRUE(start({{"a", "A again"}, {"c", "C"}}, "new"));
    // The old paste still runs, so the new queue does not serve the chord yet.
    EXPECT_TRUE(release());
    finish(c.outcome);

    EXPECT_EQ(paste.texts().size(), before + 1);
    EXPECT_EQ(events().back().second, c.event);
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(queue().session, "new");
    EXPECT_TRUE(queue().active);
    EXPECT_TRUE(registered());

    // Once settled, the new queue serves the chord.
    release();
    finish(kSent);
    EXPECT_EQ(paste.texts().back(), "A again");
    EXPECT_EQ(ids(), std::vector<std::string>{"c"});
  }
}

TEST_F(PasteQueueTest, StoppingDuringAPasteFreesTheChordAndTheLateEventChangesNothing) {
  ASSERT_TRUE(start({{"a", "A"}, {"b", "B"}}));
  release();
  ASSERT_TRUE(paste.wait_started(1));
  ASSERT_TRUE(start({}, "s1", false));
  EXPECT_FALSE(registered());
  finish(kSent);
  EXPECT_EQ(events(), (Events{{"queue-sent", R"({"canRestore":true,"itemId":"a","session":"s1"})"}}));
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(queue().active);
  EXPECT_FALSE(queue().busy);
}

TEST_F(PasteQueueTest, RegistrationFailureStoresTheItemsButLeavesTheQueueInactive) {
  shortcuts().refuse = native::kPasteShortcut;
  EXPECT_EQ(start({{"a", "A"}}).error(),
            "Paste shortcut is unavailable: The shortcut is held by another program.");
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  EXPECT_FALSE(queue().active);
  EXPECT_FALSE(release());

  shortcuts().refuse.clear();
  ASSERT_TRUE(start({{"a", "A"}}));
  EXPECT_TRUE(queue().active);
}

TEST_F(PasteQueueTest, UnregistrationFailureLeavesTheQueueUnchanged) {
  ASSERT_TRUE(start({{"a", "A"}}, "s1"));
  const uint64_t generation = queue().generation;
  shortcuts().refuse_removal = "The hot key could not be released.";
  EXPECT_EQ(start({{"b", "B"}}, "s2", false).error(), "The hot key could not be released.");
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(queue().session, "s1");
  EXPECT_EQ(queue().generation, generation);
  EXPECT_TRUE(queue().active);
}

// The command itself, pasting through the real runner and a stand-in child.
class SetQueueCommand : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    native::script_runner().configure(launcher_.get(), {LUMEN_STANDIN, {"echo"}});
    native::script_runner().set_clipboard_backup(std::nullopt);
  }
  platform::fake::FakeShortcuts& shortcuts() {
    return static_cast<platform::fake::FakeShortcuts&>(*platform.shortcuts);
  }
  Events events() { return static_cast<platform::fake::RecordingEvents&>(*platform.events).events(); }

  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_system_process_launcher();
};

TEST_F(SetQueueCommand, RefusesMalformedArgumentsWithoutChangingTheQueue) {
  const char* bad[] = {
      R"({"active":true,"session":"s"})",
      R"({"items":{},"active":true,"session":"s"})",
      R"({"items":[{"id":"a"}],"active":true,"session":"s"})",
      R"({"items":[{"id":"a","text":5}],"active":true,"session":"s"})",
      R"({"items":[{"id":null,"text":"A"}],"active":true,"session":"s"})",
      R"({"items":["A"],"active":true,"session":"s"})",
      R"({"items":[],"active":"yes","session":"s"})",
      R"({"items":[],"active":true})",
  };
  for (const char* args : bad) {
    auto reply = call("set_queue", args);
    ASSERT_FALSE(reply) << args;
    EXPECT_NE(reply.error().find("set_queue"), std::string::npos) << reply.error();
  }
  EXPECT_EQ(backend->runtime().paste_queue.with([](kernel::PasteQueue& q) { return q.generation; }), 0u);
  EXPECT_FALSE(shortcuts().is_registered(native::kPasteShortcut));
}

TEST_F(SetQueueCommand, PastesThroughTheRunnerAndKeepsTheClipboardBackup) {
  EXPECT_EQ(
      *native::queue_paste(native::script_runner(), "Line 1\nLine 2"),
      R"({"request":{"action":"queue-paste",)" + testing::own_pid_member() + R"(,"text":"Line 1\nLine 2"}})");

  native::script_runner().configure(
      launcher_.get(),
      {LUMEN_STANDIN,
       {"reply",
        R"({"clipboard":{"empty":false,"formats":[],"sequence":7},"confirmed":false,"status":"Paste sent"})"}});
  EXPECT_EQ(*call("set_queue",
                  R"({"items":[{"id":"a","text":"A"},{"id":"b","text":"B"}],"active":true,"session":"c1"})"),
            "null");
  ASSERT_TRUE(shortcuts().trigger(native::kPasteShortcut, KeyState::Released));
  backend->wait_for_tasks();
  EXPECT_EQ(events(), (Events{{"queue-sent", R"({"canRestore":true,"itemId":"a","session":"c1"})"}}));
  EXPECT_EQ(native::script_runner().clipboard_backup(), R"({"empty":false,"formats":[],"sequence":7})");

  // The native child's own failure sentence reaches the page as it stands.
  native::script_runner().configure(launcher_.get(), {LUMEN_STANDIN, {"exit", "3"}});
  ASSERT_TRUE(shortcuts().trigger(native::kPasteShortcut, KeyState::Released));
  backend->wait_for_tasks();
  EXPECT_EQ(events().back(), (std::pair<std::string, std::string>{
                                 "queue-error", "{\"error\":" + common::quote(native::kExitFailure) +
                                                    ",\"session\":\"c1\"}"}));
  EXPECT_FALSE(shortcuts().is_registered(native::kPasteShortcut));

  EXPECT_EQ(*call("set_queue", R"({"items":[],"active":false,"session":""})"), "null");
}

}  // namespace
}  // namespace lumen
