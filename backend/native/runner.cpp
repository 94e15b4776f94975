#include "native/runner.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/utf16.h"
#include "platform/program.h"

namespace lumen::native {
namespace {

using Clock = std::chrono::steady_clock;

// After the child has exited, everything it wrote is already in the pipe; a stream that still has not ended
// after this is held open by something the child left behind (a program it started inherited the pipe), and
// the run answers with what it has read instead of waiting for that program.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// Standard error is read only for the marks PowerShell leaves when its language mode refused the script; a
// restricted child says so in its first lines, so the beginning is enough.
constexpr size_t kErrorKept = size_t{64} * 1024;

// The identifiers PowerShell gives the errors of a restricted language mode (not translated, unlike
// messages).
bool refused_by_language_mode(std::string_view errors) {
  return errors.find("ConstrainedLanguage") != std::string_view::npos ||
         errors.find("CannotDefineNewType") != std::string_view::npos;
}

// A stream read to its end on a thread of its own. The thread holds the child and this state, so a run that
// gave up on it (terminated child, time limit, a pipe held open) can return while the pipe closes in its own
// time.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool ended = false;
  bool failed = false;

  // What was read by `deadline`, or by the end of the stream if that comes first.
  std::string read_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    changed.wait_until(lock, deadline, [this] { return ended; });
    if (failed) return {};  // a reader that failed yields nothing
    return text;
  }
};

std::shared_ptr<Stream> start_reader(std::shared_ptr<platform::ChildProcess> child, bool standard_output) {
  auto stream = std::make_shared<Stream>();
  std::thread([child = std::move(child), standard_output, stream] {
    char buffer[8192];
    bool failed = false;
    for (;;) {
      auto n = standard_output ? child->read_stdout(buffer, sizeof buffer)
                               : child->read_stderr(buffer, sizeof buffer);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      // Standard error is drained so the child never blocks on a full pipe; only its beginning is kept, to
      // look for the language mode's marks, and it never reaches the student.
      std::lock_guard lock(stream->mutex);
      if (standard_output) {
        stream->text.append(buffer, *n);
      } else if (stream->text.size() < kErrorKept) {
        stream->text.append(buffer, std::min(*n, kErrorKept - stream->text.size()));
      }
    }
    std::lock_guard lock(stream->mutex);
    stream->ended = true;
    stream->failed = failed;
    stream->changed.notify_all();
  }).detach();
  return stream;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

namespace {

std::string_view script_start() {
  const std::string_view text = native_script_text();
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::string_view script_body() {
  const std::string_view text = native_script_text();
  const size_t end = text.find('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

std::string encoded_script() {
  std::u16string wide = common::utf8_to_utf16(script_start());
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t unit : wide) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return common::base64_encode(bytes);
}

ScriptProgram powershell_program(const char* system_root) {
  // A bare name would be looked up in Lumen's own folder and the current folder before the system's, so a
  // powershell.exe left in either (a downloads folder, say) would be run with the student's clipboard and
  // fields.
  std::string program = "powershell.exe";
  if (system_root != nullptr && *system_root != '\0') {
    program = std::string(system_root) + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  }
  return {program,
          {"-NoProfile", "-NonInteractive", "-STA", "-EncodedCommand", encoded_script()},
          std::string(script_body()) + '\0'};
}

ScriptProgram native_program() {
#ifdef _WIN32
  return powershell_program(std::getenv("SystemRoot"));
#else
  // The helper is installed beside the program; found through our own executable, never through PATH.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto folder = ec ? std::filesystem::path(".") : self.parent_path();
  return {(folder / "lumen-native").string(), {}};
#endif
}

void Runner::configure(platform::ProcessLauncher* launcher, ScriptProgram program) {
  std::lock_guard lock(config_mutex_);
  launcher_ = launcher;
  program_ = std::move(program);
}

std::optional<std::string> Runner::clipboard_backup() {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

void Runner::set_clipboard_backup(std::optional<std::string> backup) {
  std::lock_guard lock(slot_mutex_);
  slot_ = std::move(backup);
}

kernel::Reply Runner::run_script(const common::JsonValue& request) {
  std::optional<uint64_t> generation;
  if (const auto* action = common::find_member(request, "action");
      action != nullptr && action->IsString() && common::view_of(*action) == "dictate") {
    generation = next_dictation_generation();
  }
  // Lumen's own process id goes with every request: the child refuses fields of Lumen's process and of the
  // processes it started (its web view's), which no name tells apart.
  common::JsonDocument full;
  full.CopyFrom(request, full.GetAllocator());
  if (full.IsObject()) {
    while (full.RemoveMember("lumenPid")) {
    }
    full.AddMember("lumenPid", platform::current_process_id(), full.GetAllocator());
  }

  platform::ProcessLauncher* launcher;
  ScriptProgram program;
  {
    std::lock_guard lock(config_mutex_);
    launcher = launcher_;
    program = program_;
  }
  if (launcher == nullptr) return std::unexpected(std::string("This system cannot run native actions."));
  auto started = launcher->start(program.program, program.arguments);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);

  std::string input = program.input_prefix + common::to_sorted_json(full);
  // The writer is not awaited: a child that never reads its input must not hold the run past its limit.
  std::thread([child, text = std::move(input)] { (void)child->write_stdin_and_close(text); }).detach();

  const auto start = Clock::now();
  auto output = start_reader(child, true);
  auto errors = start_reader(child, false);

  for (;;) {
    auto exited = child->try_exit_code();
    if (!exited) return std::unexpected(exited.error());
    if (exited->has_value()) {
      if (**exited != 0) {
        const bool restricted = refused_by_language_mode(errors->read_until(Clock::now() + kDrainAfterExit));
        return std::unexpected(std::string(restricted ? kRestricted : kExitFailure));
      }
      std::string text = output->read_until(Clock::now() + kDrainAfterExit);
      if (common::to_valid_utf8(text) != text) text.clear();
      return decode_reply(text, *this);
    }
    if (generation && dictation_generation() != *generation) {
      child->terminate();
      child->wait();
      return std::unexpected(std::string(kDictationStopped));
    }
    if (Clock::now() - start >= time_limit) {
      child->terminate();
      child->wait();
      return std::unexpected(std::string(kTooLong));
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

kernel::Reply decode_reply(std::string_view output, Runner& runner) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (output.starts_with(kBom)) output.remove_prefix(kBom.size());
  output = trim(output);
  common::JsonDocument doc;
  if (output.empty() || !common::parse(output, doc)) return std::unexpected(std::string(kUnreadable));
  if (const auto* error = common::find_member(doc, "error"); error != nullptr && error->IsString()) {
    return std::unexpected(std::string(common::view_of(*error)));
  }
  if (doc.IsObject()) {
    if (auto member = doc.FindMember("clipboard"); member != doc.MemberEnd()) {
      const bool present = !member->value.IsNull();
      runner.set_clipboard_backup(present ? std::optional(common::to_sorted_json(member->value))
                                          : std::nullopt);
      // Only the runner says whether a backup exists: a child's own copies of either member would otherwise
      // reach the page beside it, one of them contradicting the slot.
      while (doc.RemoveMember("clipboard")) {
      }
      while (doc.RemoveMember("canRestore")) {
      }
      doc.AddMember("canRestore", present, doc.GetAllocator());
    }
  }
  return common::to_sorted_json(doc);
}

Runner& script_runner() {
  static Runner runner;
  return runner;
}

}  // namespace lumen::native
