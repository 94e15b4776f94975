// Child processes with three pipes through posix_spawn.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/error.h"

extern char** environ;

namespace lumen::platform {
namespace {

using linux_::posix_error;

class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

  ~PosixChild() override {
    {
      std::lock_guard lock(mutex_);
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    close_stdin();
    ::close(out_);
    ::close(err_);
  }

  std::expected<void, std::string> write_stdin_and_close(const std::string& bytes) override {
    const char* data = bytes.data();
    size_t left = bytes.size();
    int failure = 0;
    while (left > 0) {
      ssize_t n = ::write(in_, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;  // EPIPE when the child closed its end; SIGPIPE is ignored by the launcher
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    close_stdin();
    if (failure != 0) return std::unexpected(posix_error("Writing to the helper failed", failure));
    return {};
  }

  std::expected<size_t, std::string> read_stdout(char* buffer, size_t size) override {
    return read_from(out_, buffer, size);
  }
  std::expected<size_t, std::string> read_stderr(char* buffer, size_t size) override {
    return read_from(err_, buffer, size);
  }

  std::expected<std::optional<int>, std::string> try_exit_code() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return exit_code_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return std::unexpected(posix_error("Checking the helper failed", errno));
    if (r == 0) return std::optional<int>();
    settle(status);
    return exit_code_;
  }

  void terminate() override {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  void wait() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) settle(status);
  }

 private:
  static std::expected<size_t, std::string> read_from(int fd, char* buffer, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(posix_error("Reading from the helper failed", errno));
    }
  }

  void settle(int status) {
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  void close_stdin() {
    int fd = in_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  const pid_t pid_;
  std::atomic<int> in_;
  const int out_, err_;
  std::mutex mutex_;  // the reaping state; a pid is waited for exactly once
  bool reaped_ = false;
  int exit_code_ = 0;
};

class PosixLauncher : public ProcessLauncher {
 public:
  PosixLauncher() {
    // A child that closes its standard input early must make our write fail, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
  }

  std::expected<std::shared_ptr<ChildProcess>, std::string> start(
      const std::string& program, const std::vector<std::string>& arguments) override {
    // Close-on-exec everywhere, so no other child started meanwhile inherits our ends and keeps a pipe open.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(posix_error("Could not start the helper", errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(in[0]), ::close(in[1]);
      return std::unexpected(posix_error("Could not start the helper", e));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      return std::unexpected(posix_error("Could not start the helper", e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A program name without a slash is looked up on the executable search path, as the system's own shell
    // would.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]), ::close(out[0]), ::close(err[0]);
      return std::unexpected(posix_error("Could not start " + program, rc));
    }
    return std::make_shared<PosixChild>(pid, in[1], out[0], err[0]);
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_system_process_launcher() {
  return std::make_unique<PosixLauncher>();
}

}  // namespace lumen::platform
