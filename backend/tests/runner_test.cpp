#include "native/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "test_support.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;

class RunnerTest : public ::testing::Test {
 protected:
  void use(std::vector<std::string> arguments) {
    runner.configure(launcher.get(), {LUMEN_STANDIN, std::move(arguments)});
  }
  kernel::Reply run(std::string_view request_json = R"({"action":"copy","text":"hi"})") {
    common::JsonDocument request;
    EXPECT_TRUE(common::parse(request_json, request));
    return runner.run_script(request);
  }

  std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_system_process_launcher();
  native::Runner runner;
};

TEST_F(RunnerTest, DecodesWhatTheChildPrints) {
  struct Case {
    const char* output;
    std::string expected;  // the reply, or the failure when `fails`
    bool fails = false;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF {\"status\":\"Copied\"}\r\n", R"({"status":"Copied"})"},
      {"", std::string(native::kUnreadable), true},
      {"  \n", std::string(native::kUnreadable), true},
      {"{\"status\":", std::string(native::kUnreadable), true},
      {"{\"a\":\"\xFF\"}", std::string(native::kUnreadable), true},
      {R"({"error":"Open a document first"})", "Open a document first", true},
      {R"({"error":null,"status":"ok"})", R"({"error":null,"status":"ok"})"},
      {R"({"error":7})", R"({"error":7})"},
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    use({"reply", c.output});
    auto result = run();
    if (c.fails) {
      ASSERT_FALSE(result) << c.output;
      EXPECT_EQ(result.error(), c.expected);
    } else {
      ASSERT_TRUE(result) << c.output << " → " << result.error();
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST_F(RunnerTest, ClipboardMovesIntoTheBackupSlot) {
  use({"reply", R"({"clipboard":{"empty":false,"formats":[],"sequence":7},"status":"Paste sent"})"});
  EXPECT_EQ(*run(), R"({"canRestore":true,"status":"Paste sent"})");
  EXPECT_EQ(runner.clipboard_backup(), R"({"empty":false,"formats":[],"sequence":7})");

  // No clipboard member: the slot is left alone and no canRestore appears.
  use({"reply", R"({"status":"Copied"})"});
  EXPECT_EQ(*run(), R"({"status":"Copied"})");
  EXPECT_TRUE(runner.clipboard_backup().has_value());

  // A failed paste changes nothing either.
  use({"reply", R"({"error":"Destination changed","clipboard":null})"});
  EXPECT_FALSE(run());
  EXPECT_TRUE(runner.clipboard_backup().has_value());

  // An unreportable clipboard empties the slot.
  use({"reply", R"({"clipboard":null,"status":"Paste sent"})"});
  EXPECT_EQ(*run(), R"({"canRestore":false,"status":"Paste sent"})");
  EXPECT_FALSE(runner.clipboard_backup().has_value());

  // The child cannot speak for the slot, nor sneak a second backup past it.
  use({"reply", R"({"canRestore":true,"clipboard":null,"clipboard":{"sequence":1},"status":"Paste sent"})"});
  EXPECT_EQ(*run(), R"({"canRestore":false,"status":"Paste sent"})");
  EXPECT_FALSE(runner.clipboard_backup().has_value());
}

TEST_F(RunnerTest, SendsTheRequestCompactOnStandardInput) {
  use({"echo"});
  auto result = run(R"({ "action" : "paste", "text" : "line\nnext ✓", "target" : null, "hwnd" : -5 })");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, R"({"request":{"action":"paste","hwnd":-5,)" + testing::own_pid_member() +
                         R"(,"target":null,"text":"line\nnext ✓"}})");

  // The child cannot be told another process is Lumen: the runner's own id replaces one in the request.
  auto forged = run(R"({"action":"snapshot","lumenPid":1,"lumenPid":2})");
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_EQ(*forged, R"({"request":{"action":"snapshot",)" + testing::own_pid_member() + "}}");
}

TEST_F(RunnerTest, WhatTheProgramReadsFirstGoesAheadOfTheRequest) {
  runner.configure(launcher.get(), {LUMEN_STANDIN, {"split"}, std::string("SCRIPT BODY") + '\0'});
  auto result = run(R"({"action":"copy"})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result,
            R"({"before":"SCRIPT BODY","request":{"action":"copy",)" + testing::own_pid_member() + "}}");
}

TEST_F(RunnerTest, ARestrictedPowerShellIsNamedAsSuch) {
  // What Windows PowerShell prints when its language mode refuses a line before the script's own handler
  // runs, against other failures on standard error that say nothing of the kind.
  struct Case {
    const char* errors;
    std::string_view expected;
  } cases[] = {
      {"Cannot set property. Property setting is supported only on core types in this language mode.\r\n"
       "    + FullyQualifiedErrorId : PropertySetterNotSupportedInConstrainedLanguage\r\n",
       native::kRestricted},
      {"Add-Type : Cannot add type. Definition of new types is not supported in this language mode.\r\n"
       "    + FullyQualifiedErrorId : CannotDefineNewType,Microsoft.PowerShell.Commands.AddTypeCommand\r\n",
       native::kRestricted},
      {"Exception calling \"ReadToEnd\" with \"0\" argument(s)\r\n    + FullyQualifiedErrorId : "
       "IOException\r\n",
       native::kExitFailure},
      {"", native::kExitFailure},
  };
  for (const auto& c : cases) {
    use({"fail", c.errors});
    EXPECT_EQ(run().error(), c.expected) << c.errors;
  }
}

TEST_F(RunnerTest, ProcessFailures) {
  use({"exit", "3"});
  EXPECT_EQ(run().error(), native::kExitFailure);

  runner.configure(launcher.get(), {"/nonexistent/lumen-helper", {}});
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST_F(RunnerTest, LargeRepliesNoisyErrorsAndDeafChildren) {
  use({"big"});
  auto big = run();
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), (1u << 20) + 11);

  use({"noisy"});
  EXPECT_EQ(*run(), R"({"status":"ok"})");

  // The child closes its input while a request larger than a pipe buffer is still being written.
  use({"deaf"});
  std::string request = R"({"action":"copy","text":")" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_EQ(*run(request), R"({"status":"ok"})");
}

TEST_F(RunnerTest, ChildThatNeverExitsIsEndedAtTheLimit) {
  use({"hang"});
  runner.time_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
#ifdef _WIN32
  EXPECT_EQ(run().error(), "Windows took too long to respond. Please try again.");
#else
  EXPECT_EQ(run().error(), "The desktop took too long to respond. Please try again.");
#endif
  // Not earlier than the limit (the upper bound only catches a hang).
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST_F(RunnerTest, AProgramTheChildLeftHoldingItsOutputDoesNotHoldTheReply) {
  use({"linger"});
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  common::JsonDocument reply;
  ASSERT_TRUE(common::parse(*result, reply));
  ASSERT_TRUE(reply.IsObject() && reply.HasMember("left") && reply["left"].IsInt());
  const pid_t left = reply["left"].GetInt();
  // The reply came while the program the child left behind still held the pipe: it had not run to its end,
  // when it would be gone (no state) or a zombie.
  std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  EXPECT_TRUE(state == "S" || state == "R") << state;
  ::kill(left, SIGKILL);
}

TEST_F(RunnerTest, NewerDictationOrStopEndsTheRunningOne) {
  use({"hang"});
  auto first =
      std::async(std::launch::async, [&] { return run(R"({"action":"dictate","text":"Automatic"})"); });
  // Wait until the first run has taken its generation.
  while (runner.dictation_generation() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);  // still listening

  auto second = std::async(std::launch::async, [&] { return run(R"({"action":"dictate","text":""})"); });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), native::kDictationStopped);

  while (runner.dictation_generation() < 2) std::this_thread::sleep_for(1ms);
  runner.next_dictation_generation();  // what stop-dictation does
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), native::kDictationStopped);

  // Other actions do not watch the generation.
  use({"reply", R"({"status":"Copied"})"});
  EXPECT_TRUE(run());
}

TEST_F(RunnerTest, TheScriptsFirstLineTravelsOnTheCommandLineAndTheRestAheadOfTheRequest) {
  EXPECT_EQ(native::powershell_program(nullptr).program, "powershell.exe");
  auto program = native::powershell_program("C:\\Windows");
  ASSERT_EQ(program.arguments.size(), 5u);
  EXPECT_EQ(program.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(program.arguments[0], "-NoProfile");
  EXPECT_EQ(program.arguments[1], "-NonInteractive");
  EXPECT_EQ(program.arguments[2], "-STA");
  EXPECT_EQ(program.arguments[3], "-EncodedCommand");
  size_t length = program.program.size();
  for (const auto& a : program.arguments) length += 1 + a.size();
  EXPECT_LT(length, 32767u);
  // UTF-16LE: every ASCII character of the first line becomes itself and a zero byte.
  const std::string_view text = native::native_script_text();
  const std::string_view first_line = text.substr(0, text.find('\n'));
  auto decoded = common::base64_decode(program.arguments[4]);
  ASSERT_TRUE(decoded);
  std::string narrowed;
  for (size_t i = 0; i + 1 < decoded->size(); i += 2) {
    EXPECT_EQ((*decoded)[i + 1], '\0');
    narrowed.push_back((*decoded)[i]);
  }
  EXPECT_EQ(narrowed, first_line);
  // The rest, then the NUL the first line splits at; together, the whole script.
  EXPECT_EQ(std::string(first_line) + "\n" + program.input_prefix, std::string(text) + '\0');
}

}  // namespace
}  // namespace lumen
