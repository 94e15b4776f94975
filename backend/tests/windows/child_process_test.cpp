// The Win32 child process: pipes each way, exit codes, termination, and arguments that arrive unchanged.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace lumen {
namespace {

// Finds the helper program beside the running test: everything after the last backslash is
// replaced, so C:\out\tests.exe becomes C:\out\windows_child_standin.exe.
std::string standin() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"windows_child_standin.exe";
  return std::string(path.begin(), path.end());  // the build folder's path is ASCII
}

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

TEST(WindowsChildProcessTest, AMissingProgramFailsWithTheSystemsText) {
  auto child = platform::make_system_process_launcher()->start("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(child.has_value());
  EXPECT_FALSE(child.error().empty());
}

}  // namespace
}  // namespace lumen
