// The Win32 child process: pipes each way, exit codes, termination, and arguments that arrive unchanged; each
// child inherits only its own pipes, takes what it started with it when it is ended or dropped, and ends with
// the process that started it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;

// A program built beside this test.
std::string beside(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + name;
  return std::string(path.begin(), path.end());  // the build folder's path is ASCII
}

std::string standin() {
  return beside(L"windows_child_standin.exe");
}

// Bounds only a hang: a stream that never ends fails the test instead of holding the suite.
constexpr auto kHangBound = 30s;

// Reads until the stream ends. A read error also stops the loop, so it shows up as output that is
// too short.
std::string read_all(platform::ChildProcess& child, bool error_stream) {
  std::string out;
  char buffer[256];
  for (;;) {
    auto got =
        error_stream ? child.read_stderr(buffer, sizeof buffer) : child.read_stdout(buffer, sizeof buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

// The first line of standard output, without its line break.
std::string read_line(platform::ChildProcess& child) {
  std::string line;
  char c = 0;
  while (child.read_stdout(&c, 1).value_or(0) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A stream read on a thread of its own that nobody has to wait for: one that never ends must not hold the
// test at its end.
std::future<std::string> read_in_background(std::shared_ptr<platform::ChildProcess> child,
                                            bool error_stream) {
  std::promise<std::string> promise;
  auto future = promise.get_future();
  std::thread([child = std::move(child), error_stream, promise = std::move(promise)]() mutable {
    promise.set_value(read_all(*child, error_stream));
  }).detach();
  return future;
}

TEST(WindowsChildProcessTest, PipesCarryTheRequestAndReplyAndTheExitCodeComesBack) {
  auto launcher = platform::make_system_process_launcher();
  for (const int code : {0, 3}) {
    // The child prints each argument in its own brackets, so an argument split at its space would
    // appear as [a][b] instead of [a b].
    auto child = launcher->start(standin(), {std::to_string(code), "a b", "say \"hi\"", "100%"});
    ASSERT_TRUE(child.has_value()) << child.error();
    // Input, error output and standard output are handled at the same time, so neither process can
    // stall on a full pipe that the other is not draining.
    std::thread writer(
        [&] { EXPECT_TRUE((*child)->write_stdin_and_close(std::string(100000, 'x') + "{}").has_value()); });
    std::string err;
    std::thread reader([&] { err = read_all(**child, true); });
    const std::string out = read_all(**child, false);
    writer.join();
    reader.join();
    EXPECT_EQ(out, std::string(100000, 'x') + "{}[a b][say \"hi\"][100%]");
    EXPECT_EQ(err, "to stderr");
    (*child)->wait();
    // The outer value tells whether the query worked; the inner one is empty while the child is
    // still running.
    auto exit = (*child)->try_exit_code();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, std::optional<int>(code));
  }
}

TEST(WindowsChildProcessTest, AHangingChildRunsUntilTerminated) {
  auto launcher = platform::make_system_process_launcher();
  auto child = launcher->start(standin(), {"hang"});
  ASSERT_TRUE(child.has_value()) << child.error();
  // A failed query becomes -1, which differs from nullopt, so this passes only if the query worked
  // and the child is still running.
  EXPECT_EQ((*child)->try_exit_code().value_or(std::optional<int>(-1)), std::nullopt);
  (*child)->terminate();
  (*child)->wait();
  auto exit = (*child)->try_exit_code();
  ASSERT_TRUE(exit.has_value() && exit->has_value());
  EXPECT_NE(**exit, 0);
  char buffer[16];
  // A read error would become 99, so only a true end of stream gives 0.
  EXPECT_EQ((*child)->read_stdout(buffer, sizeof buffer).value_or(99), 0u);  // its output has ended
}

TEST(WindowsChildProcessTest, WhatAChildStartedEndsWithItWhenItIsTerminatedOrDropped) {
  // The child starts a program that holds copies of the child's pipes, as a script's program or the child's
  // console host does: unless that program ends too, the run's output never ends.
  const struct {
    const char* mode;
    bool terminate;  // or the child exits by itself and its last holder lets go
  } cases[] = {{"spawn-hang", true}, {"spawn-exit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto child = platform::make_system_process_launcher()->start(standin(), {c.mode});
    ASSERT_TRUE(child.has_value()) << child.error();
    const std::string line = read_line(**child);
    const DWORD id = std::strtoul(line.c_str(), nullptr, 10);
    ASSERT_NE(id, 0u) << line;
    HANDLE copy = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    ASSERT_NE(copy, nullptr);
    if (c.terminate) {
      auto output = read_in_background(*child, false);
      (*child)->terminate();
      (*child)->wait();
      EXPECT_EQ(output.wait_for(kHangBound), std::future_status::ready) << "the output stayed open";
    } else {
      (*child)->wait();
      EXPECT_EQ((*child)->try_exit_code().value_or(std::nullopt), std::optional<int>(0));
      child->reset();
    }
    const DWORD ended = WaitForSingleObject(copy, std::chrono::milliseconds(kHangBound).count());
    EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0)) << "what the child started outlived it";
    if (ended != WAIT_OBJECT_0) TerminateProcess(copy, 1);
    CloseHandle(copy);
  }
}

TEST(WindowsChildProcessTest, AMissingProgramFailsWithTheSystemsText) {
  auto child = platform::make_system_process_launcher()->start("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(child.has_value());
  EXPECT_FALSE(child.error().empty());
}

TEST(WindowsChildProcessTest, AChildEndsWithTheProcessThatStartedIt) {
  // The parent starts a child through the launcher, as Lumen does, and is then killed the way Task Manager or
  // a crash ends Lumen: nothing of its own runs after that.
  auto parent =
      platform::make_system_process_launcher()->start(beside(L"windows_job_parent.exe"), {standin()});
  ASSERT_TRUE(parent.has_value()) << parent.error();
  (void)(*parent)->write_stdin_and_close("");
  const std::string line = read_line(**parent);
  const DWORD id = std::strtoul(line.c_str(), nullptr, 10);
  ASSERT_NE(id, 0u) << line;
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitForSingleObject(child, 0),
            static_cast<DWORD>(WAIT_TIMEOUT));  // running while its parent runs

  (*parent)->terminate();
  (*parent)->wait();
  const DWORD ended = WaitForSingleObject(child, std::chrono::milliseconds(kHangBound).count());
  EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0)) << "the child outlived the process that started it";
  if (ended != WAIT_OBJECT_0) TerminateProcess(child, 1);
  CloseHandle(child);
}

TEST(WindowsChildProcessTest, AChildInheritsOnlyItsOwnPipes) {
  // Another part of this process holds an inheritable handle: the write end of a pipe of its own.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
  auto child = platform::make_system_process_launcher()->start(standin(), {"hang"});
  ASSERT_TRUE(child.has_value()) << child.error();
  // Once its holder lets go, that pipe ends at once, unless the running child holds a copy.
  CloseHandle(write);
  auto ended = std::async(std::launch::async, [read] {
    char byte;
    DWORD got = 0;
    return !ReadFile(read, &byte, 1, &got, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
  });
  const bool settled = ended.wait_for(kHangBound) == std::future_status::ready;
  (*child)->terminate();
  (*child)->wait();
  ASSERT_TRUE(settled) << "the child inherited a handle that was not its own";
  EXPECT_TRUE(ended.get());
  CloseHandle(read);
}

TEST(WindowsChildProcessTest, ConcurrentRunsEachSeeTheirOwnOutputEnd) {
  // Runs on several threads at once, each next to a child that stays running until the end: a pipe end that
  // leaked into any of those would keep a run's output open for as long as the test lasts.
  auto launcher = platform::make_system_process_launcher();
  std::mutex mutex;
  std::vector<std::shared_ptr<platform::ChildProcess>> lingering;
  auto worker = [&] {
    for (int i = 0; i < 16; ++i) {
      auto stay = launcher->start(standin(), {"hang"});
      if (!stay) return "could not start: " + stay.error();
      {
        std::lock_guard lock(mutex);
        lingering.push_back(std::move(*stay));
      }
      auto run = launcher->start(standin(), {"0"});
      if (!run) return "could not start: " + run.error();
      std::shared_ptr<platform::ChildProcess> child = std::move(*run);
      (void)child->write_stdin_and_close("ping");
      auto output = read_in_background(child, false);
      auto errors = read_in_background(child, true);
      if (output.wait_for(kHangBound) != std::future_status::ready ||
          errors.wait_for(kHangBound) != std::future_status::ready) {
        return std::string("a run's output did not end after its child exited");
      }
      if (output.get() != "ping") return std::string("a run's output was not its own");
    }
    return std::string();
  };
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < 8; ++t) workers.push_back(std::async(std::launch::async, worker));
  std::vector<std::string> failures;
  for (auto& w : workers) failures.push_back(w.get());
  for (auto& child : lingering) child->terminate();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace lumen
