// Short-lived child processes with three pipes, for work done in other applications.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumen::platform {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Writes all of `bytes` to the child's standard input and closes it.
  virtual std::expected<void, std::string> write_stdin_and_close(const std::string& bytes) = 0;
  // Reads what standard output has so far (non-blocking); empty when nothing arrived. Sets `eof` at the end.
  virtual std::expected<size_t, std::string> read_stdout(char* buffer, size_t size, bool& eof) = 0;
  // The exit code once the child has ended, without waiting.
  virtual std::optional<int> try_exit_code() = 0;
  virtual void terminate() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` with `arguments` (no shell, no console window); request data never goes on the command line.
  virtual std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const std::string& program, const std::vector<std::string>& arguments) = 0;
};

}  // namespace lumen::platform
