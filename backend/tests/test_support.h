// Shared fixtures: a fresh temporary folder per test, a backend on the fake platform, and child programs (the
// real program's headless host among them) driven over their standard input and output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
// The child starter is POSIX; the Windows suites start their children from the Python harness.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "hosts/common/commands.h"
#include "kernel/backend.h"
#include "platform/fake/fake_platform.h"
#include "platform/memory_credential_store.h"
#include "platform/program.h"

namespace lumen::testing {

// Two random draws go into the name, so tests running at the same time do not share a folder. The
// caller has to delete it; BackendTest does so in TearDown.
inline std::filesystem::path make_temp_folder() {
  std::random_device rd;
  auto path =
      std::filesystem::temp_directory_path() / ("lumen-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
  return path;
}

// A fresh folder under the system's temporary folder, removed with everything in it when the guard ends, also
// when the test failed part-way. Permissions are given back first, so a test that closed a folder to its
// owner still leaves nothing behind.
class TempFolder {
 public:
  TempFolder() : path_(make_temp_folder()) {}
  ~TempFolder() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT(google-explicit-constructor)
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The member the script runner adds to every request it sends: this process's id.
inline std::string own_pid_member() {
  return "\"lumenPid\":" + std::to_string(platform::current_process_id());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

#ifndef _WIN32
// A child program with its standard input and output on pipes. Its output lines are collected by a reader
// thread, so a test can wait for a particular one; a child still running when the object goes is killed.
class Child {
 public:
  // `extra_env` entries ("NAME=value") come before the test's own environment, so they win.
  explicit Child(const std::string& program, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes for " << program;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
      ADD_FAILURE() << "could not start " << program;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Child() {
    if (to_child_ >= 0) close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) ::close(from_child_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }

  // Writes `text` as it is.
  void write(const std::string& text) {
    ASSERT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send(const std::string& line) { write(line + "\n"); }
  void close_input() {
    ::close(to_child_);
    to_child_ = -1;
  }

  // Takes the first collected line that `matches`, waiting up to `limit`; empty when none came.
  std::string take(const std::function<bool(const std::string&)>& matches,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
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
  std::string take_starting(const std::string& prefix,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return take([&](const std::string& line) { return line.starts_with(prefix); }, limit);
  }
  // The oldest line not taken yet, waiting up to `limit` for one; none when the child ended or went quiet.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !lines_.empty() || closed_; }) || lines_.empty()) {
      return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Every collected line not taken yet, taken now.
  std::vector<std::string> drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines(lines_.begin(), lines_.end());
    lines_.clear();
    return lines;
  }
  // Everything the child wrote once it has closed its output, as text (each line with its line feed).
  std::string output() {
    {
      std::unique_lock lock(mutex_);
      arrived_.wait(lock, [&] { return closed_; });
    }
    std::string text;
    for (const std::string& line : drain()) text += line + "\n";
    return text;
  }

  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // The wait status once the child has ended.
  int wait_exit() {
    int status = -1;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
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
    if (!pending.empty()) lines_.push_back(pending);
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

// The real program's headless host, with `data_dir` as its data folder and keys in memory, plus `extra_args`.
class HeadlessChild : public Child {
 public:
  explicit HeadlessChild(const std::filesystem::path& data_dir,
                         const std::vector<std::string>& extra_args = {},
                         const std::vector<std::string>& extra_env = {})
      : Child(std::string(LUMEN_BINARY_DIR) + "/backend/lumen", headless_args(data_dir, extra_args),
              extra_env) {}

 private:
  static std::vector<std::string> headless_args(const std::filesystem::path& data_dir,
                                                const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"--headless", "--data-dir", data_dir.string(), "--keys", "memory"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
  }
};

struct HeadlessRun {
  int status = -1;     // the wait status
  std::string output;  // every line it wrote, each with its line feed
};

// Runs the headless host on `input` to its end (input closed after it, as a script's pipe closes).
inline HeadlessRun run_headless(const std::filesystem::path& data_dir, const std::string& input,
                                const std::vector<std::string>& extra_args = {},
                                const std::vector<std::string>& extra_env = {}) {
  HeadlessChild lumen(data_dir, extra_args, extra_env);
  if (!input.empty()) lumen.write(input);
  lumen.close_input();
  HeadlessRun run;
  run.output = lumen.output();
  run.status = lumen.wait_exit();
  return run;
}
#endif

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = make_temp_folder();
    data = folder / "data";
    platform = platform::fake::make_fake_platform(data);
    make_backend();
  }
  void TearDown() override {
    backend.reset();
    commands.reset();
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // A backend with the program's commands over `platform` as it is now, replacing any earlier one.
  void make_backend() {
    backend.reset();
    commands = std::make_unique<hosts::CommandState>(platform);
    backend = std::make_unique<kernel::Backend>(platform);
    hosts::register_all_commands(*backend, *commands);
  }

  // The cast is unchecked: it holds only while the platform still carries the store that
  // make_fake_platform is expected to put there.
  platform::MemoryCredentialStore& keys() {
    return static_cast<platform::MemoryCredentialStore&>(*platform.credentials);
  }
  platform::fake::RecordingLauncher& launcher() {
    return static_cast<platform::fake::RecordingLauncher&>(*platform.launcher);
  }

  // Sends one call the way a host does and waits for its answer.
  kernel::Reply call(const std::string& name, const std::string& args_json = "{}") {
    auto parsed =
        kernel::parse_call(R"({"id":1,"cmd":)" + common::quote(name) + R"(,"args":)" + args_json + "}");
    if (!parsed) return std::unexpected(parsed.error().second);
    std::promise<kernel::Reply> answer;
    auto future = answer.get_future();
    backend->dispatch(std::move(*parsed),
                      [&answer](const kernel::Call&, kernel::Reply r) { answer.set_value(r); });
    return future.get();
  }

  std::filesystem::path folder, data;
  platform::Platform platform;
  // Declared before the backend: its tasks read it.
  std::unique_ptr<hosts::CommandState> commands;
  std::unique_ptr<kernel::Backend> backend;
};

}  // namespace lumen::testing
