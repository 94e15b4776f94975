// The bridge core every host hands the page's messages to: where each call runs and in which order, what a
// message from another origin gets, host messages, large answers in parts and their framing; then the parts a
// large call arrives in and the reuse of a save's parts.
#include "hosts/common/bridge_core.h"
#include "hosts/common/history_body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace lumen::hosts {
namespace {

using namespace std::chrono_literals;
// Only ever reached when something is wrong: the test then fails instead of hanging.
constexpr auto kPatience = 20s;

// An event loop of the test's own: one thread running posted work in order, as a host's UI thread does.
class TestLoop {
 public:
  TestLoop() : thread_([this] { run(); }) {}
  ~TestLoop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  // As the hosts' run_on_ui: at once on the loop, queued from elsewhere.
  void run_on(std::function<void()> work) {
    if (on_loop()) return work();
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ready_.notify_all();
  }
  bool on_loop() const { return std::this_thread::get_id() == thread_.get_id(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// A latch a command waits on until the test opens it.
class Gate {
 public:
  void open() { opened_.set_value(); }
  bool wait() { return shared_.wait_for(kPatience) == std::future_status::ready; }

 private:
  std::promise<void> opened_;
  std::shared_future<void> shared_ = opened_.get_future().share();
};

class Flag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

class BridgeCoreTest : public testing::BackendTest {
 protected:
  struct Sent {
    Answer answer;
    bool on_loop;
  };

  void SetUp() override {
    BackendTest::SetUp();
    auto& table = backend->commands();
    // Worker-safe, as load_state and save_state are: waits for `slow_gate`.
    table.add({"slow",
               {},
               kernel::RunsOn::EventLoop,
               [this](kernel::Backend&, common::JsonValue&) -> kernel::Reply {
                 slow_thread = std::this_thread::get_id();
                 slow_started.set();
                 if (!slow_gate.wait()) return std::unexpected(std::string("never let through"));
                 return std::string(R"("slow")");
               },
               kernel::WorkerSafe::Yes});
    table.add({"ping",
               {},
               kernel::RunsOn::EventLoop,
               [this](kernel::Backend&, common::JsonValue&) -> kernel::Reply {
                 ping_thread = std::this_thread::get_id();
                 return std::string(R"("ping")");
               }});
    table.add(
        {"held", {}, kernel::RunsOn::Task, [this](kernel::Backend&, common::JsonValue&) -> kernel::Reply {
           held_started.set();
           if (!held_gate.wait()) return std::unexpected(std::string("never let through"));
           return std::string(R"("held")");
         }});
    // Worker-safe: answers its arguments, or fails.
    table.add({"echo",
               {},
               kernel::RunsOn::EventLoop,
               [](kernel::Backend&, common::JsonValue& args) -> kernel::Reply {
                 return common::to_sorted_json(args);
               },
               kernel::WorkerSafe::Yes});
    table.add({"refuse",
               {},
               kernel::RunsOn::EventLoop,
               [](kernel::Backend&, common::JsonValue&) -> kernel::Reply {
                 return std::unexpected(std::string("Refused."));
               },
               kernel::WorkerSafe::Yes});
    table.add(
        {"drops", {}, kernel::RunsOn::EventLoop, [](kernel::Backend& b, common::JsonValue&) -> kernel::Reply {
           std::string out = "[";
           b.runtime().dropped_files.with([&](const std::vector<std::string>& files) {
             for (const auto& file : files) out += (out.size() > 1 ? "," : "") + common::quote(file);
           });
           return out + "]";
         }});

    BridgeCore::Glue glue;
    glue.run_on_event_loop = [this](std::function<void()> work) { loop.run_on(std::move(work)); };
    glue.focus = [this] { host_calls.push_back("focus"); };
    glue.saved = [this] { host_calls.push_back("saved"); };
    glue.drag = [this](std::string_view type) { host_calls.push_back("drag " + std::string(type)); };
    core = std::make_unique<BridgeCore>(*backend, "https://lumen.localhost", std::move(glue));
  }

  void TearDown() override {
    slow_gate_open();
    held_gate_open();
    backend->wait_for_tasks();
    BackendTest::TearDown();
  }
  void slow_gate_open() {
    if (!slow_opened) slow_gate.open();
    slow_opened = true;
  }
  void held_gate_open() {
    if (!held_opened) held_gate.open();
    held_opened = true;
  }

  ReplyTo reply_to(TakesParts takes = TakesParts::None) {
    return ReplyTo{[this](Answer answer) {
                     std::lock_guard lock(mutex);
                     sent.push_back({std::move(answer), loop.on_loop()});
                     changed.notify_all();
                   },
                   takes};
  }

  // Hands `text` to the core on the loop thread, as a host's message handler would.
  void receive(std::string text, std::optional<std::string> source = "https://lumen.localhost/lumen.html",
               std::function<std::vector<std::string>()> files = nullptr,
               TakesParts takes = TakesParts::None) {
    std::promise<void> handed;
    loop.run_on([&] {
      core->receive(Incoming{std::move(text), std::move(source), std::move(files)}, reply_to(takes));
      handed.set_value();
    });
    handed.get_future().wait();
  }

  // The answers once there are `count`, or what there is after the test's patience ran out.
  std::vector<Sent> answers(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kPatience, [&] { return sent.size() >= count; });
    return sent;
  }
  size_t answered() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Runs nothing itself: returns once the loop has run everything queued before it.
  bool loop_turns() {
    Flag turned;
    loop.run_on([&] { turned.set(); });
    return turned.wait();
  }

  static std::string call(int id, const std::string& cmd, const std::string& args = "{}") {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
  }
  static std::vector<std::string> ids(const std::vector<Sent>& answers) {
    std::vector<std::string> out;
    for (const auto& a : answers) out.push_back(a.answer.id_json);
    return out;
  }

  TestLoop loop;
  std::unique_ptr<BridgeCore> core;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Sent> sent;
  std::vector<std::string> host_calls;  // on the loop only
  Gate slow_gate, held_gate;
  bool slow_opened = false, held_opened = false;
  Flag slow_started, held_started;
  std::thread::id slow_thread, ping_thread;
};

TEST_F(BridgeCoreTest, AWorkerSafeCallRunsOffTheLoopWhichGoesOnWhileTheCallsAfterItWaitTheirTurn) {
  receive(call(1, "slow"));
  receive(call(2, "held"));
  receive(call(3, "ping"));
  ASSERT_TRUE(slow_started.wait());
  EXPECT_NE(slow_thread, loop.id());
  // The loop is not held by the save-sized call: it runs what it is given meanwhile.
  EXPECT_TRUE(loop_turns());
  // Calls run in arrival order: neither the task nor the event-loop command after it has started.
  EXPECT_FALSE(held_started.is_set());
  EXPECT_EQ(answered(), 0u);

  slow_gate_open();
  ASSERT_TRUE(held_started.wait());
  // A task holds the lane only until it started: the call after it answers while it still runs.
  auto first = answers(2);
  ASSERT_EQ(ids(first), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ping_thread, loop.id());
  held_gate_open();
  auto all = answers(3);
  ASSERT_EQ(ids(all), (std::vector<std::string>{"1", "3", "2"}));
  const std::vector<kernel::Reply> replies = {std::string(R"("slow")"), std::string(R"("ping")"),
                                              std::string(R"("held")")};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].answer.reply, replies[i]) << i;
    // WebView2 and WebKit may be touched only on their UI thread.
    EXPECT_TRUE(all[i].on_loop) << "answer " << all[i].answer.id_json << " was sent off the loop";
  }
}

TEST_F(BridgeCoreTest, AWorkerSafeCallHandedOverOnAWorkerRunsThereWithoutAnotherHandOver) {
  std::thread::id receiver;
  backend->spawn_task([&] {
    receiver = std::this_thread::get_id();
    core->receive(Incoming{call(1, "slow"), "https://lumen.localhost/", nullptr, /*on_worker=*/true},
                  reply_to());
  });
  ASSERT_TRUE(slow_started.wait());
  EXPECT_EQ(slow_thread, receiver);
  slow_gate_open();
  auto all = answers(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].answer.reply, kernel::Reply(std::string(R"("slow")")));
  EXPECT_TRUE(all[0].on_loop);
}

TEST_F(BridgeCoreTest, ALargeCallPreparedOnAWorkerKeepsItsPlaceBeforeTheSmallOnesAfterIt) {
  const std::string big(kLargeCall + 10, 'x');
  receive(call(1, "echo", R"({"text":")" + big + R"("})"));
  receive(call(2, "ping"));
  receive(call(3, "echo", R"({"n":3})"));
  auto all = answers(3);
  ASSERT_EQ(ids(all), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(all[0].answer.reply, kernel::Reply(R"({"text":")" + big + R"("})"));
  EXPECT_EQ(all[2].answer.reply, kernel::Reply(R"({"n":3})"));
}

TEST_F(BridgeCoreTest, ACallFromAnotherOriginIsAnsweredWithASentenceAndNeverRuns) {
  const std::pair<std::optional<std::string>, bool> sources[] = {
      {"https://lumen.localhost/lumen.html", true},
      {"https://lumen.localhost", true},
      {std::nullopt, true},  // a channel no document reaches (standard input)
      {"https://lumen.localhost.example.com/", false},
      {"https://lumen.localhostx/", false},
      {"http://lumen.localhost/", false},
      {"https://example.com/", false},
      {"", false},
  };
  int id = 0;
  for (const auto& [source, ours] : sources) {
    SCOPED_TRACE(source.value_or("(none)"));
    ping_thread = {};
    receive(call(++id, "ping"), source);
    auto all = answers(static_cast<size_t>(id));
    ASSERT_EQ(all.size(), static_cast<size_t>(id));
    EXPECT_EQ(all.back().answer.id_json, std::to_string(id));
    if (ours) {
      EXPECT_EQ(all.back().answer.reply, kernel::Reply(std::string(R"("ping")")));
    } else {
      EXPECT_EQ(all.back().answer.reply, kernel::Reply(std::unexpected(std::string(kForeignCaller))));
      EXPECT_EQ(ping_thread, std::thread::id()) << "the command ran";
    }
  }
  // A reusing call names its id in its header; a drop from elsewhere records nothing.
  receive("\x01{\"id\":40,\"cmd\":\"echo\",\"save\":1,\"base\":-1,\"same\":[-1]}\x01{}",
          "https://example.com/");
  receive(R"({"host":"drop","paths":["/tmp/x"]})", "https://example.com/");
  receive(call(41, "drops"));
  auto all = answers(static_cast<size_t>(id) + 3);
  ASSERT_EQ(all.size(), static_cast<size_t>(id) + 3);
  EXPECT_EQ(all[id].answer.id_json, "40");
  EXPECT_EQ(all[id].answer.reply, kernel::Reply(std::unexpected(std::string(kForeignCaller))));
  EXPECT_EQ(all[id + 1].answer.id_json, "null");
  EXPECT_EQ(all[id + 2].answer.reply, kernel::Reply(std::string("[]")));
}

TEST_F(BridgeCoreTest, EveryCallThatCannotRunIsAnsweredInItsTurnWithTheIdItHad) {
  const std::pair<std::string, Answer> cases[] = {
      {"not json", {"null", std::unexpected(std::string("")), nullptr}},
      {R"({"id":4,"cmd":"missing","args":{}})",
       {"4", std::unexpected(std::string("The command missing was not found.")), nullptr}},
      {R"({"id":5})", {"5", std::unexpected(std::string("The call does not name a command.")), nullptr}},
      {"\x01{\"id\":6,\"cmd\":\"echo\",\"save\":1,\"base\":-1,\"same\":[-1,-1]}\x01{}",
       {"6", std::unexpected(std::string("The call arrived in parts that do not fit together.")), nullptr}},
      // Not one of the host's own messages: read as a call.
      {R"({"host":"nothing"})",
       {"null", std::unexpected(std::string("The call does not name a command.")), nullptr}},
      {R"({"host":"drop","paths":"C:\\x"})",
       {"null", std::unexpected(std::string("The call does not name a command.")), nullptr}},
  };
  receive(call(1, "slow"));
  for (const auto& [text, expected] : cases) receive(text);
  receive(call(7, "ping"));
  slow_gate_open();
  auto all = answers(std::size(cases) + 2);
  ASSERT_EQ(all.size(), std::size(cases) + 2);
  EXPECT_EQ(all.front().answer.id_json, "1");
  EXPECT_EQ(all.back().answer.id_json, "7");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Answer& got = all[i + 1].answer;
    const Answer& expected = cases[i].second;
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(got.id_json, expected.id_json);
    ASSERT_FALSE(got.reply.has_value());
    // A parser's own wording is its affair; the rest are ours.
    if (!expected.reply.error().empty()) {
      EXPECT_EQ(got.reply.error(), expected.reply.error());
    } else {
      EXPECT_TRUE(got.reply.error().starts_with("The call could not be read")) << got.reply.error();
    }
  }
}

TEST_F(BridgeCoreTest, ADropKeepsItsPlaceAmongTheCallsWhileFocusAndTheQuitAnswerDoNotWait) {
  receive(call(1, "slow"));
  receive(call(2, "drops"));
  receive(R"({"host":"drop","paths":["/home/a/notes ✓.txt","/home/a/b.png"]})");
  receive(call(3, "drops"));
  // WebView2 hands a drop's files over as objects beside the message.
  receive(R"({"host":"drop"})", "https://lumen.localhost/lumen.html",
          [] { return std::vector<std::string>{"C:\\lumen drop\\c.pdf"}; });
  receive(call(4, "drops"));
  receive(R"({"host":"focus"})");
  receive(R"({"host":"saved"})");
  ASSERT_TRUE(loop_turns());
  EXPECT_EQ(host_calls, (std::vector<std::string>{"focus", "saved"}));

  slow_gate_open();
  auto all = answers(4);
  ASSERT_EQ(ids(all), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(all[1].answer.reply, kernel::Reply(std::string("[]")));
  EXPECT_EQ(all[2].answer.reply, kernel::Reply(std::string(R"(["/home/a/notes ✓.txt","/home/a/b.png"])")));
  // A drop replaces the files of the one before, taken or not.
  EXPECT_EQ(all[3].answer.reply, kernel::Reply(std::string(R"(["C:\\lumen drop\\c.pdf"])")));
  ASSERT_TRUE(loop_turns());
  EXPECT_EQ(host_calls, (std::vector<std::string>{"focus", "saved", "drag drop", "drag drop"}));
}

// A reusing message as the page builds it: the header, then each part that travels after a mark.
std::string reusing_call(int id, const std::string& cmd, std::uint64_t save, std::int64_t base,
                         const std::vector<std::string>& parts, const std::vector<int>& same) {
  std::string header = R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","save":)" +
                       std::to_string(save) + R"(,"base":)" + std::to_string(base) + R"(,"same":[)";
  std::string rest;
  for (size_t i = 0; i < same.size(); ++i) {
    header += (i > 0 ? "," : "") + std::to_string(same[i]);
    if (same[i] < 0) rest += '\x01' + parts[i];
  }
  return std::string(1, '\x01') + header + "]}" + rest;
}

TEST_F(BridgeCoreTest, ASaveReusesThePartsOfTheLastAnsweredOneUntilOneFails) {
  const std::vector<std::string> parts = {R"({"state":{"conversations":[)", R"({"id":"a"})", ",",
                                          R"({"id":"b"})", "]}}"};
  const std::vector<int> none(parts.size(), -1);
  const std::string whole = R"({"state":{"conversations":[{"id":"a"},{"id":"b"}]}})";
  // As the page does, each save is sent once the one before it was answered.
  receive(reusing_call(1, "echo", 1, -1, parts, none));
  ASSERT_EQ(answers(1).size(), 1u);
  // Only b changed: everything else is named by its place in save 1.
  std::vector<std::string> edited = parts;
  edited[3] = R"({"id":"b","t":2})";
  receive(reusing_call(2, "echo", 2, 1, edited, {0, 1, 2, -1, 4}));
  ASSERT_EQ(answers(2).size(), 2u);
  // A failed call keeps nothing: the next that refers to it is refused, and the page then sends it whole.
  receive(reusing_call(3, "refuse", 3, 2, edited, {0, 1, 2, 3, 4}));
  ASSERT_EQ(answers(3).size(), 3u);
  receive(reusing_call(4, "echo", 4, 3, edited, {0, 1, 2, 3, 4}));
  auto all = answers(4);
  ASSERT_EQ(ids(all), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(all[0].answer.reply, kernel::Reply(whole));
  EXPECT_EQ(all[1].answer.reply,
            kernel::Reply(std::string(R"({"state":{"conversations":[{"id":"a"},{"id":"b","t":2}]}})")));
  EXPECT_EQ(all[2].answer.reply, kernel::Reply(std::unexpected(std::string("Refused."))));
  EXPECT_EQ(all[3].answer.reply, kernel::Reply(std::unexpected(std::string(ReusedParts::kRefused))));
}

// The answer the page puts together from the parts of `answer`, as page/src/host-bridge/shared.ts does.
std::string reassembled(const Answer& answer) {
  std::string text;
  common::JsonDocument whole;
  std::string key;
  std::vector<std::string> elements;
  for (const AnswerPart& part : answer.parts->parts) {
    if (part.kind == AnswerPart::Kind::Text) text += part.text;
    if (part.kind == AnswerPart::Kind::Frame) {
      EXPECT_TRUE(common::parse(part.text, whole).has_value());
      key = part.key;
    }
    for (auto element : part.elements) elements.emplace_back(element);
  }
  if (key.empty()) return text;
  std::string array = "[";
  for (const auto& element : elements) array += (array.size() > 1 ? "," : "") + element;
  common::JsonDocument list;
  EXPECT_TRUE(common::parse(array + "]", list).has_value());
  common::find_member(whole, key)->CopyFrom(list, whole.GetAllocator());
  return common::to_sorted_json(whole);
}

TEST_F(BridgeCoreTest, ALargeAnswerReachesAPageThatTakesPartsInPartsAndOthersWhole) {
  // A history of a few conversations, together past the size that is cut.
  std::string history = R"({"conversations":[)";
  for (int i = 0; i < 5; ++i) {
    history += (i > 0 ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","text":")" +
               std::string(kAnswerPart / 4, static_cast<char>('a' + i)) + R"("})";
  }
  history += R"(],"version":1})";
  const std::string args = R"({"h":)" + history + "}";
  receive(call(1, "echo", args), "https://lumen.localhost/", nullptr, TakesParts::Arrays);
  receive(call(2, "echo", args), "https://lumen.localhost/", nullptr, TakesParts::None);
  receive(call(3, "echo", R"({"t":")" + std::string(kLargeAnswer, 'z') + R"("})"), "https://lumen.localhost/",
          nullptr, TakesParts::Arrays);
  auto all = answers(3);
  ASSERT_EQ(all.size(), 3u);
  // The echo's answer is {"h":…}: the history is not its top level, so it is not cut as one.
  EXPECT_EQ(all[0].answer.parts, nullptr);
  EXPECT_EQ(all[0].answer.reply, kernel::Reply(args));
  EXPECT_EQ(all[1].answer.parts, nullptr);
  EXPECT_EQ(all[2].answer.parts, nullptr) << "a page taking only arrays gets a plain answer whole";

  receive(call(4, "echo", history), "https://lumen.localhost/", nullptr, TakesParts::Arrays);
  auto parted = answers(4);
  ASSERT_EQ(parted.size(), 4u);
  const Answer& answer = parted[3].answer;
  ASSERT_NE(answer.parts, nullptr);
  EXPECT_EQ(answer.reply, kernel::Reply(std::string(R"({"lumenPieces":4})")));
  EXPECT_EQ(answer.parts->parts.front().kind, AnswerPart::Kind::Frame);
  EXPECT_GT(answer.parts->parts.size(), 2u) << "the conversations travel in more than one group";
  EXPECT_EQ(reassembled(answer), history);
}

TEST(CutAnswer, GroupsStayUnderThePartSizeAndTextRunsEndOnWholeCharacters) {
  // Groups: elements of 3 bytes each and a separator, parts of 10: two to a group.
  std::string history = R"({"conversations":["a","b","c","d","e","f","g"],"v":1})";
  std::string text = history;
  auto cut = cut_answer(text, TakesParts::Arrays, 10);
  ASSERT_NE(cut, nullptr);
  std::vector<size_t> sizes;
  for (const auto& part : cut->parts) sizes.push_back(part.elements.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 2, 2, 2, 1}));
  EXPECT_EQ(cut->parts[0].text, R"({"conversations":[],"v":1})");
  // One element larger than a part travels in a group of its own.
  text = R"({"conversations":["a",")" + std::string(40, 'x') + R"(","c"]})";
  cut = cut_answer(text, TakesParts::Arrays, 10);
  ASSERT_NE(cut, nullptr);
  sizes.clear();
  for (const auto& part : cut->parts) sizes.push_back(part.elements.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 1, 1, 1}));

  // Text runs: "é" is two bytes, "€" three, "😀" four; no run may end inside one.
  const std::string plain = R"(["é€😀 é€😀 é€😀"])";
  for (size_t part_bytes : {1, 2, 3, 5, 7}) {
    std::string copy = plain;
    cut = cut_answer(copy, TakesParts::Any, part_bytes);
    ASSERT_NE(cut, nullptr);
    std::string joined;
    for (const auto& part : cut->parts) {
      ASSERT_EQ(part.kind, AnswerPart::Kind::Text);
      ASSERT_FALSE(part.text.empty());
      EXPECT_NE(static_cast<unsigned char>(part.text.front()) & 0xC0, 0x80) << part_bytes;
      joined += part.text;
    }
    EXPECT_EQ(joined, plain);
  }
  // What cannot be cut for a transport is left whole and untouched.
  for (TakesParts takes : {TakesParts::None, TakesParts::Arrays}) {
    std::string copy = plain;
    EXPECT_EQ(cut_answer(copy, takes, 4), nullptr);
    EXPECT_EQ(copy, plain);
  }
}

TEST(BridgeMessages, AnswersPartsEventsAndDragsAreTheJsonTheBridgeScriptReads) {
  EXPECT_EQ(answer_message("7", std::string(R"({"a":1})")), R"({"id":7,"ok":{"a":1}})");
  EXPECT_EQ(answer_message("8", std::unexpected(std::string("No \"window\""))),
            R"({"id":8,"error":"No \"window\""})");
  EXPECT_EQ(event_message("generation-delta", R"({"id":"r","text":"x"})"),
            R"({"event":"generation-delta","payload":{"id":"r","text":"x"}})");
  EXPECT_EQ(drag_message("drop"), R"({"drag":"drop"})");
  EXPECT_EQ(parts_complete_json("9"), R"({"lumenPieces":9})");
  AnswerPart frame{AnswerPart::Kind::Frame, R"({"conversations":[]})", "conversations", {}};
  EXPECT_EQ(part_message("3", frame), R"({"id":3,"frame":{"conversations":[]},"key":"conversations"})");
  AnswerPart group{AnswerPart::Kind::Elements, {}, {}, {R"({"id":"a"})", "[1]"}};
  EXPECT_EQ(part_message("3", group), R"({"id":3,"elements":[{"id":"a"},[1]]})");
  AnswerPart run{AnswerPart::Kind::Text, "\"é\n", {}, {}};
  EXPECT_EQ(part_message("3", run), R"({"id":3,"text":"\"é\n"})");

  for (const auto& [text, id] :
       std::vector<std::pair<std::string, std::string>>{{R"({"id":12,"cmd":"x"})", "12"},
                                                        {"\x01{\"id\":13,\"cmd\":\"x\"}\x01[", "13"},
                                                        {R"({"cmd":"x","id":14})", "null"},
                                                        {R"({"id":"s","cmd":"x"})", "null"},
                                                        {"", "null"}}) {
    EXPECT_EQ(peek_id(text), id) << text;
  }
}

}  // namespace
}  // namespace lumen::hosts

namespace lumen::hosts {
namespace {

using Part = CallParts::Part;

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
    EXPECT_EQ(result.error(), "The call arrived in parts that do not fit together.");
  }
}

TEST(CallParts, JoinsPartsInTheirPlacesWhateverOrderTheyArriveIn) {
  const std::vector<std::string> pieces = {R"({"id":1,"cmd":"save_state",)", R"("args":{"state":{"a":"é€)",
                                           R"(😀"}}})"};
  for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
    CallParts parts;
    std::optional<std::string> whole;
    for (size_t n = 0; n < order.size(); ++n) {
      auto result = parts.add(Part{7, order[n], pieces.size()}, pieces[order[n]]);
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
  auto single = parts.add(Part{2, 0, 1}, "{}");
  ASSERT_TRUE(single.has_value() && single->has_value());
  EXPECT_EQ(**single, "{}");
}

TEST(CallParts, APieceTwiceOrAChangedCountFailsAndForgetsTheCall) {
  for (const Part& second : {Part{5, 0, 3}, Part{5, 1, 4}}) {
    CallParts parts;
    ASSERT_TRUE(parts.add(Part{5, 0, 3}, "a").has_value());
    auto result = parts.add(second, "b");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The call arrived in parts that do not fit together.");
    EXPECT_EQ(parts.open_count(), 0u);
  }

  // Another call's failure leaves a call under way alone.
  CallParts parts;
  ASSERT_TRUE(parts.add(Part{5, 0, 2}, "a").has_value());
  ASSERT_TRUE(parts.add(Part{6, 0, 2}, "x").has_value());
  EXPECT_FALSE(parts.add(Part{6, 0, 2}, "x").has_value());
  auto last = parts.add(Part{5, 1, 2}, "b");
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(**last, "ab");
}

TEST(CallParts, KeepsOnlyTheNewestFewUnfinishedCallsAndFailsTheRestOfADroppedOne) {
  CallParts parts;
  // Numbers are random, so the oldest is the first to arrive, not the lowest.
  const std::uint64_t transfers[] = {90, 10, 70, 30, 50, 20};
  for (std::uint64_t transfer : transfers) ASSERT_TRUE(parts.add(Part{transfer, 0, 2}, "x").has_value());
  EXPECT_EQ(parts.open_count(), 4u);
  // A dropped call's later piece must not pass for a success the page would take as its answer.
  for (std::uint64_t dropped : {90, 10}) {
    auto again = parts.add(Part{dropped, 1, 2}, "y");
    ASSERT_FALSE(again.has_value()) << dropped << " started over instead of failing";
    EXPECT_EQ(again.error(), "The call was dropped before all of it arrived. Please try again.");
  }
  auto kept = parts.add(Part{20, 1, 2}, "y");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ(**kept, "xy");
}

TEST(CallParts, AbandonedCallsExpireAndTheirLaterPartsFail) {
  CallParts parts;
  const auto start = CallParts::Clock::time_point{} + std::chrono::hours(1);
  ASSERT_TRUE(parts.add(Part{1, 0, 3}, "a", start).has_value());
  ASSERT_TRUE(parts.add(Part{2, 0, 2}, "b", start).has_value());
  // A call still receiving pieces stays, however long it has been under way.
  const auto later = start + CallParts::kExpiry - std::chrono::seconds(1);
  ASSERT_TRUE(parts.add(Part{1, 1, 3}, "a", later).has_value());
  EXPECT_EQ(parts.expire(later), 2u);

  // With no other call arriving, expire() lets the silent one go.
  EXPECT_EQ(parts.expire(start + CallParts::kExpiry), 1u);
  EXPECT_EQ(parts.open_bytes(), 2u);
  auto late = parts.add(Part{2, 1, 2}, "b", start + CallParts::kExpiry);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "The call was dropped before all of it arrived. Please try again.");

  // A new piece of another call lets expired ones go as well.
  auto done = parts.add(Part{3, 0, 1}, "c", later + CallParts::kExpiry);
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
    ASSERT_TRUE(parts.add(Part{transfer, 0, 3}, quarter).has_value());
    ASSERT_TRUE(parts.add(Part{transfer, 1, 3}, quarter).has_value());
    EXPECT_LE(parts.open_bytes(), kCap);
  }
  EXPECT_EQ(parts.open_count(), 2u);
  EXPECT_FALSE(parts.add(Part{1, 2, 3}, "x").has_value());
  auto whole = parts.add(Part{3, 2, 3}, "x");
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->size(), 2 * quarter.size() + 1);

  // One call larger than the cap on its own is refused, and holds nothing afterwards.
  CallParts alone(kCap);
  for (size_t part = 0; part < 4; ++part) ASSERT_TRUE(alone.add(Part{9, part, 5}, quarter).has_value());
  auto over = alone.add(Part{9, 4, 5}, "x");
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
        auto result = parts.add(Part{t + 1, i, 200}, std::string(1, static_cast<char>('a' + t)));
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

TEST(ReusedParts, RebuildsTheSameCallFromThePartsOfTheLastAnsweredOne) {
  const std::string a = R"({"id":"a","title":"Caf\u00e9 é 😀","messages":[]})";
  const std::string b = R"({"id":"b","title":"Homework","messages":[]})";
  std::vector<std::string> first = {
      R"({"state":)", R"({"conversations":[)", a, ",", b, R"(],"version":1})", "}"};
  const std::vector<int> none(first.size(), -1);
  ReusedParts reused;

  // Nothing is held yet: a message that refers to earlier pieces is refused, one that carries all is rebuilt.
  auto refused = reused.rebuild(reusing(2, 1, first, {-1, -1, 2, -1, 4, -1, -1}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReusedParts::kRefused);
  auto full = reused.rebuild(reusing(1, -1, first, none));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->call_text, whole_call(first));
  EXPECT_FALSE(reused.kept_save().has_value()) << "kept before the call answered";
  reused.answered(std::move(full->kept), true);
  EXPECT_EQ(reused.kept_save(), 1u);
  // The next rebuild writes into the buffer of a call that is done, whatever that buffer still holds.
  reused.recycle(std::string(4096, 'x'));

  // Conversation b changed: a travels as a reference, and the call is the same text a full send gives.
  std::vector<std::string> second = first;
  second[4] = R"({"id":"b","title":"Homework 2","messages":[]})";
  auto edited = reused.rebuild(reusing(2, 1, second, {-1, -1, 2, -1, -1, -1, -1}));
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->call_text, whole_call(second));
  // Parts move too (a conversation inserted before a): a reference may name any place.
  std::vector<std::string> third = {
      R"({"state":)", R"({"conversations":[)", second[4], ",", a, R"(],"version":1})", "}"};
  auto moved = reused.rebuild(reusing(3, 1, third, {-1, -1, -1, -1, 2, -1, -1}));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->call_text, whole_call(third));

  // Only an answered call's pieces are kept; a failed one leaves nothing to refer to.
  reused.answered(std::move(edited->kept), true);
  EXPECT_EQ(reused.kept_save(), 2u);
  EXPECT_EQ(reused.rebuild(reusing(4, 1, second, {-1, -1, 2, -1, -1, -1, -1})).error(),
            ReusedParts::kRefused);
  auto failing = reused.rebuild(reusing(4, 2, second, {-1, -1, 2, -1, 4, -1, -1}));
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->call_text, whole_call(second));
  reused.answered(std::move(failing->kept), false);
  EXPECT_FALSE(reused.kept_save().has_value());
  EXPECT_EQ(reused.rebuild(reusing(5, 4, second, {-1, -1, 2, -1, 4, -1, -1})).error(), ReusedParts::kRefused);
}

TEST(ReusedParts, RebuildsASaveOfMoreConversationsThanTheTransferHasParts) {
  // 100,000 conversations: 200,003 pieces, where a transfer is cut into at most 65,536 parts.
  std::vector<std::string> pieces = {R"({"state":)", R"({"conversations":[)"};
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) pieces.emplace_back(",");
    pieces.push_back(R"({"id":"c)" + std::to_string(i) + R"("})");
  }
  pieces.emplace_back(R"(],"version":1})");
  pieces.emplace_back("}");
  ReusedParts reused;
  auto full = reused.rebuild(reusing(1, -1, pieces, std::vector<int>(pieces.size(), -1)));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->call_text, whole_call(pieces));
  reused.answered(std::move(full->kept), true);
  std::vector<int> same(pieces.size());
  for (size_t i = 0; i < same.size(); ++i) same[i] = static_cast<int>(i);
  same[2] = -1;
  pieces[2] = R"({"id":"c0","title":"edited"})";
  auto edited = reused.rebuild(reusing(2, 1, pieces, same));
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->call_text, whole_call(pieces));
}

TEST(ReusedParts, RefusesMessagesThatDoNotFitTogether) {
  ReusedParts reused;
  const std::vector<std::string> pieces = {R"({"state":)", R"({"version":1})", "}"};
  auto first = reused.rebuild(reusing(1, -1, pieces, {-1, -1, -1}));
  ASSERT_TRUE(first.has_value());
  reused.answered(std::move(first->kept), true);

  const std::string bad = "The call arrived in parts that do not fit together.";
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

std::vector<std::string> lines_of(std::span<const std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) return lines;
    at = end + 1;
  }
}

TEST(HistoryBody, SendsTheFrameTheOrderThenHomesConversationsFirstAndTheRestInOrder) {
  // Six conversations: c0 empty but newest, c1..c4 holding something in different ways, c5 current, old and
  // empty; "updated" that is not a number counts as 0, ties keep the array's order.
  const std::string json =
      R"({"conversations":[)"
      R"({"attachments":[],"draft":"  ","id":"c0","messages":[ ],"updated":900},)"
      R"({"attachments":[],"draft":"","id":"c1","messages":[{"id":"m"}],"updated":10},)"
      R"({"attachments":[{"name":"a"}],"draft":"","id":"c2","messages":[],"updated":"late"},)"
      R"({"attachments":[],"draft":"hi","id":"c3","messages":[],"updated":30},)"
      R"({"attachments":[],"draft":"","id":"c4","messages":[],"renamed":true,"updated":30},)"
      R"({"attachments":[],"draft":"","id":"c5","messages":[],"updated":1})"
      R"(],"current":"c5","settings":{"k":"[\n]"},"version":1})";
  auto body = history_body(json);
  auto lines = lines_of(body->head_pieces());
  for (const auto& line : lines_of(body->rest_pieces())) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines_of(body->head_pieces()).size(), 7u);
  EXPECT_EQ(lines[0], R"({"conversations":[],"current":"c5","settings":{"k":"[\n]"},"version":1})");
  EXPECT_EQ(lines[1], R"({"count":6,"first":[5,3,4,1,2]})");
  auto split = split_array_member(json, "conversations");
  ASSERT_TRUE(split.has_value());
  const size_t expected[] = {5, 3, 4, 1, 2, 0};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(lines[2 + k], split->elements[expected[k]]) << k;
}

TEST(HistoryBody, TakesTheFirstConversationWhenNoneIsCurrentAndSendsOtherAnswersWhole) {
  const std::string json =
      R"({"conversations":[{"id":"a","messages":[]},{"id":"b","messages":[1],"updated":5}],"current":"x",)"
      R"("version":1})";
  auto body = history_body(json);
  auto lines = lines_of(body->head_pieces());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(body->rest_pieces().empty());
  EXPECT_EQ(lines[1], R"({"count":2,"first":[0,1]})");
  EXPECT_EQ(lines[2], R"({"id":"a","messages":[]})");

  for (const char* whole : {"null", R"({"conversations":[],"version":1})", R"({"version":1})"}) {
    auto single = history_body(whole);
    EXPECT_EQ(lines_of(single->head_pieces()), std::vector<std::string>{whole});
    EXPECT_TRUE(single->rest_pieces().empty());
  }
}

}  // namespace
}  // namespace lumen::hosts
