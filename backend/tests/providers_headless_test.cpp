// The real program, driven over its JSON-lines host the way scripts drive it, against a local provider.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "test_server.h"
#include "test_support.h"

extern char** environ;

namespace lumen {
namespace {

using namespace std::chrono_literals;

// `lumen --headless` as a child with its standard input and output on pipes; output lines are collected by a
// reader thread so the test can wait for a particular one.
class HeadlessChild {
 public:
  HeadlessChild(const std::filesystem::path& data_dir, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);

    const std::string program = std::string(LUMEN_BINARY_DIR) + "/backend/lumen";
    const std::string dir = data_dir.string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                               const_cast<char*>("--headless"),
                               const_cast<char*>("--data-dir"),
                               const_cast<char*>(dir.c_str()),
                               const_cast<char*>("--keys"),
                               const_cast<char*>("memory"),
                               nullptr};
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }

  ~HeadlessChild() {
    if (to_child_ >= 0) close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    reader_.join();
    ::close(from_child_);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Takes the first collected line that `matches`, waiting up to `limit`; empty when none came.
  std::string take(const std::function<bool(const std::string&)>& matches,
                   std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    std::string found;
    arrived_.wait_for(lock, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (matches(*it)) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  std::string take_starting(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
    return take([&](const std::string& line) { return line.starts_with(prefix); }, limit);
  }
  // Every collected line not taken yet, taken now.
  std::vector<std::string> drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines(lines_.begin(), lines_.end());
    lines_.clear();
    return lines;
  }

  void close_input() {
    ::close(to_child_);
    to_child_ = -1;
  }
  // The exit status once the child has ended.
  int wait_exit() {
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, lf));
        }
        arrived_.notify_all();
        pending.erase(0, lf + 1);
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

std::string delta_event(const std::string& id, const std::string& text) {
  return R"({"event":"generation-delta","payload":{"id":")" + id + R"(","text":")" + text + R"("}})";
}

TEST(ProvidersHeadless, AScriptedSessionStreamsStopsAndListsModels) {
  testing::TestServer server;
  // The model named in the body picks the behaviour: a quick three-piece reply, or one piece and then silence
  // that only a stop can end.
  server.http().Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const bool slow = req.body.find(R"("model":"slow-model")") != std::string::npos;
    res.set_chunked_content_provider("text/event-stream", [&server, slow](size_t, httplib::DataSink& sink) {
      const auto piece = [&](const std::string& text) {
        const std::string line = R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
        return sink.write(line.data(), line.size());
      };
      if (slow) {
        piece("waiting");
        server.pause(60s);
        return false;
      }
      piece("Hel");
      piece("lo ");
      piece("wörld");
      sink.write("data: [DONE]\n\n", 14);
      sink.done();
      return true;
    });
  });
  server.script("/v1/models",
                {{R"({"object":"list","data":[{"id":"gpt-b"},{"id":"gpt-a"},{"id":"gpt-a"}]})"}}, 200,
                "application/json");
  server.script("/local/api/tags", {{R"({"models":[{"name":"llama3:8b"},{"name":"gemma:2b"}]})"}}, 200,
                "application/json");

  const auto folder = testing::make_temp_folder();
  HeadlessChild lumen(folder / "data",
                      {"LUMEN_OPENAI_BASE_URL=" + server.base() + "/v1", "no_proxy=127.0.0.1"});

  lumen.send(R"({"id":1,"cmd":"save_key","args":{"provider":"openai","key":"test-key"}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":1,)"), R"({"id":1,"ok":null})");

  const std::string generate =
      R"(,"provider":"openai","endpoint":"","messages":[{"text":"hi"}],"system":"s"}})";
  // A reply that hangs after its first piece keeps streaming while a second request runs to its end beside
  // it.
  lumen.send(R"({"id":2,"cmd":"generate","args":{"id":"slow","model":"slow-model")" + generate);
  EXPECT_EQ(lumen.take_starting(R"({"event")"), delta_event("slow", "waiting"));
  lumen.send(R"({"id":3,"cmd":"generate","args":{"id":"fast","model":"fast-model")" + generate);
  EXPECT_EQ(lumen.take_starting(R"({"id":3,)"), R"({"id":3,"ok":null})");
  // Every piece came out, in order, before the answer.
  EXPECT_EQ(lumen.drain(), (std::vector<std::string>{delta_event("fast", "Hel"), delta_event("fast", "lo "),
                                                     delta_event("fast", "wörld")}));

  lumen.send(R"({"id":4,"cmd":"stop","args":{"id":"slow"}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":4,)"), R"({"id":4,"ok":null})");
  EXPECT_EQ(lumen.take_starting(R"({"id":2,)", 2s), R"({"id":2,"error":"Response stopped"})");

  lumen.send(R"({"id":5,"cmd":"models","args":{"provider":"openai","endpoint":""}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":5,)"), R"({"id":5,"ok":["gpt-a","gpt-b"]})");
  // An Ollama address typed with /v1, as its OpenAI-compatible routes want it, still finds the tag list.
  lumen.send(R"({"id":6,"cmd":"models","args":{"provider":"ollama","endpoint":")" + server.base() +
             R"(/local/v1"}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":6,)"), R"({"id":6,"ok":["gemma:2b","llama3:8b"]})");

  lumen.close_input();
  const int status = lumen.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(lumen.drain().empty());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(testing::header(seen[0], "Authorization"), "Bearer test-key");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumen
