// Short-lived child processes with three pipes, for work done in other applications (the native script
// runner).
//
// Contract for every platform:
// - `start` runs `program` with exactly `arguments` (no shell, no console window), its standard input, output
// and
//   error each connected to a pipe of ours. Request data never goes on the command line.
// - The object may be used from several threads at once, one per stream: a writer thread for standard input,
// a
//   reader thread each for standard output and error, and the thread that polls and terminates. It is shared
//   so that readers which are no longer awaited can outlive the run that started them; the pipes close when
//   the last holder lets go.
// - Dropping the last holder of a child that is still running terminates it and reaps it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumen::platform {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Writes all of `bytes` to the child's standard input, then closes it. Blocks while the pipe is full; a
  // child that closed its end early makes this fail instead of ending our process.
  virtual std::expected<void, std::string> write_stdin_and_close(const std::string& bytes) = 0;
  // Block until some bytes of standard output (or error) arrive; 0 means the stream has ended.
  virtual std::expected<size_t, std::string> read_stdout(char* buffer, size_t size) = 0;
  virtual std::expected<size_t, std::string> read_stderr(char* buffer, size_t size) = 0;
  // Without waiting: the exit code once the child has ended, nothing while it runs, or the system's error
  // text when asking fails. A child ended by a signal reports a non-zero code.
  virtual std::expected<std::optional<int>, std::string> try_exit_code() = 0;
  // Ends the child at once; errors (such as a child that already ended) are ignored.
  virtual void terminate() = 0;
  // Waits until the child has ended; errors are ignored.
  virtual void wait() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The failure is the system's error text.
  virtual std::expected<std::shared_ptr<ChildProcess>, std::string> start(
      const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// The operating system's launcher (posix_spawn on Linux, CreateProcessW on Windows).
std::unique_ptr<ProcessLauncher> make_system_process_launcher();

}  // namespace lumen::platform
