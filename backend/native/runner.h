// The script runner: every operation in another application or on the desktop is one short-lived child that
// gets one compact JSON request on standard input and prints one JSON reply on standard output. On Windows
// the child is PowerShell running the native script; on Linux it is the native helper beside the executable.
// The runner turns every outcome (reply, error reply, crash, hang, superseded dictation) into a JSON value or
// one sentence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/commands.h"
#include "platform/child_process.h"

namespace lumen::native {

inline constexpr std::string_view kExitFailure =
    "Windows could not complete this operation. Check the destination, microphone, or installed image codec.";
// Names what did not answer: PowerShell's work on Windows, the native helper's work on the desktop elsewhere.
#ifdef _WIN32
inline constexpr std::string_view kTooLong = "Windows took too long to respond. Please try again.";
#else
inline constexpr std::string_view kTooLong = "The desktop took too long to respond. Please try again.";
#endif
inline constexpr std::string_view kUnreadable = "Windows returned an unreadable result";
// When PowerShell runs restricted (Constrained Language Mode under App Control or AppLocker, common on school
// devices) it refuses the script; the script says so itself when it can, and the runner when it could not.
inline constexpr std::string_view kRestricted =
    "Windows restricts PowerShell on this computer, so Lumen cannot work in other applications; an "
    "administrator "
    "can allow it by letting PowerShell run in Full Language mode for Lumen in the App Control or AppLocker "
    "policy.";
inline constexpr std::string_view kDictationStopped = "Dictation stopped";

// What the runner starts, and what it writes to the child's standard input before the request.
struct ScriptProgram {
  std::string program;
  std::vector<std::string> arguments;
  std::string input_prefix;
};

// The native script as the build embedded it. Its first line goes on PowerShell's command line (UTF-16LE,
// then Base64); the rest, whose length the command line could not hold, goes on standard input ahead of the
// request, with a NUL character between them.
std::string_view native_script_text();
std::string encoded_script();
std::string_view script_body();
// Windows PowerShell in the system folder under `system_root` (%SystemRoot%); the bare name when it is
// unknown.
ScriptProgram powershell_program(const char* system_root);
// This platform's child: PowerShell with the script on Windows, the native helper beside the executable
// elsewhere.
ScriptProgram native_program();

class Runner {
 public:
  Runner() = default;
  Runner(platform::ProcessLauncher* launcher, ScriptProgram program)
      : launcher_(launcher), program_(std::move(program)) {}

  void configure(platform::ProcessLauncher* launcher, ScriptProgram program);

  // Blocking for the child's whole life: call it on a worker thread, never on the event loop.
  kernel::Reply run_script(const common::JsonValue& request);

  // The clipboard backup displaced by the last paste (compact JSON object text), if any.
  std::optional<std::string> clipboard_backup();
  void set_clipboard_backup(std::optional<std::string> backup);

  // Starting a dictation and stopping one both move this on; a running dictation that sees it move ends.
  uint64_t next_dictation_generation() { return dictation_generation_.fetch_add(1) + 1; }
  uint64_t dictation_generation() const { return dictation_generation_.load(); }

  // Tests shorten these; the product uses 46 s and 50 ms.
  std::chrono::milliseconds time_limit{46'000};
  std::chrono::milliseconds poll_interval{50};

 private:
  platform::ProcessLauncher* launcher_ = nullptr;
  ScriptProgram program_;
  std::mutex config_mutex_;
  std::mutex slot_mutex_;
  std::optional<std::string> slot_;
  std::atomic<uint64_t> dictation_generation_{0};
};

// Decodes a child's standard output into the run's answer (steps after the child ended with exit code 0):
// byte order marks and surrounding white space dropped, JSON parsed, a string `error` turned into the
// failure, and a `clipboard` member moved into `runner`'s backup slot with `canRestore` added.
kernel::Reply decode_reply(std::string_view output, Runner& runner);

// The process-wide runner the commands use; the hosts configure it with their launcher at start.
Runner& script_runner();

}  // namespace lumen::native
