// Child processes on Windows: CreateProcessW without a console window, with our pipes as its standard
// handles, each child in a job of its own that holds everything it starts, so that ending the child, dropping
// it or Lumen ending ends all of it.
#include <windows.h>

#include <mutex>
#include <vector>

#include "platform/child_process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/error.h"

namespace lumen::platform {
namespace {

using windows::system_message;

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

class Win32Child : public ChildProcess {
 public:
  Win32Child(HANDLE process, HANDLE job, HANDLE in, HANDLE out, HANDLE err)
      : process_(process), job_(job), in_(in), out_(out), err_(err) {}
  ~Win32Child() override {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      end_all();
      WaitForSingleObject(process_, INFINITE);
    }
    close_handle(in_);
    close_handle(out_);
    close_handle(err_);
    close_handle(process_);
    // The job's limit ends whatever the child left running: a program it started that still holds a copy of
    // our pipes would otherwise outlive the run for as long as Lumen runs.
    close_handle(job_);
  }

  std::expected<void, std::string> write_stdin_and_close(const std::string& bytes) override {
    std::lock_guard lock(in_mutex_);
    if (in_ == nullptr) return std::unexpected(std::string("The input was already sent."));
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
      // A child that closed its end makes this fail (ERROR_NO_DATA / ERROR_BROKEN_PIPE) rather than block.
      if (!WriteFile(in_, p, chunk, &written, nullptr)) {
        const DWORD error = GetLastError();
        close_handle(in_);
        return std::unexpected(system_message(error));
      }
      p += written;
      left -= written;
    }
    close_handle(in_);
    return {};
  }

  std::expected<size_t, std::string> read_stdout(char* buffer, size_t size) override {
    return read_from(out_, buffer, size);
  }
  std::expected<size_t, std::string> read_stderr(char* buffer, size_t size) override {
    return read_from(err_, buffer, size);
  }

  std::expected<std::optional<int>, std::string> try_exit_code() override {
    const DWORD state = WaitForSingleObject(process_, 0);
    if (state == WAIT_TIMEOUT) return std::optional<int>();
    if (state != WAIT_OBJECT_0) return std::unexpected(system_message(GetLastError()));
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return std::unexpected(system_message(GetLastError()));
    return std::optional<int>(static_cast<int>(code));
  }

  void terminate() override { end_all(); }
  void wait() override { WaitForSingleObject(process_, INFINITE); }

 private:
  // The whole job, not only the child: what the child started (its console host, a program of a script) would
  // otherwise keep running, and hold the child's output pipes open, after the child has ended.
  void end_all() {
    if (!TerminateJobObject(job_, 1)) TerminateProcess(process_, 1);
  }

  static std::expected<size_t, std::string> read_from(HANDLE handle, char* buffer, size_t size) {
    DWORD got = 0;
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!ReadFile(handle, buffer, want, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return 0;  // the child closed its end: the stream has ended
      return std::unexpected(system_message(error));
    }
    return static_cast<size_t>(got);
  }

  HANDLE process_;
  HANDLE job_;
  std::mutex in_mutex_;
  HANDLE in_;
  HANDLE out_;
  HANDLE err_;
};

// A pipe whose `child_end` is inherited and whose other end is not.
bool make_pipe(HANDLE& read, HANDLE& write, bool child_reads) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &attributes, 0)) return false;
  SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// A job for one child, which everything the child starts joins too. Closing the last handle to it ends all of
// it: Lumen closes it when the run is dropped, and the system does when Lumen ends, however it ends (the
// tray's Quit, a crash, Task Manager), so a dictation or a queued paste never carries on without Lumen. Not
// inheritable, so no child keeps it open.
std::expected<HANDLE, DWORD> make_child_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return std::unexpected(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD error = GetLastError();
    CloseHandle(job);
    return std::unexpected(error);
  }
  return job;
}

// Names exactly the handles a child may inherit. Without it every inheritable handle of this process goes to
// every child, so two runs started at once could each hold the other's pipe ends, and a run's output would
// not end until the other child had exited too.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return;
    }
    list_ = list;
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialised_)
      DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  // Null when the list could not be made.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the attribute points into this, so it lives as long as the list
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialised_ = false;
};

class Win32Launcher : public ProcessLauncher {
 public:
  std::expected<std::shared_ptr<ChildProcess>, std::string> start(
      const std::string& program, const std::vector<std::string>& arguments) override {
    std::vector<std::wstring> wide_arguments;
    for (const auto& argument : arguments) wide_arguments.push_back(windows::widen(argument));
    const std::wstring line = windows::command_line(windows::widen(program), wide_arguments);
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');

    auto made = make_child_job();
    if (!made) return std::unexpected(system_message(made.error()));
    HANDLE job = *made;

    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
           err_write = nullptr;
    auto close_all = [&] {
      for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write, &job})
        close_handle(*h);
    };
    if (!make_pipe(in_read, in_write, true) || !make_pipe(out_read, out_write, false) ||
        !make_pipe(err_read, err_write, false)) {
      const DWORD error = GetLastError();
      close_all();
      return std::unexpected(system_message(error));
    }
    InheritedHandles inherited({in_read, out_write, err_write});
    if (inherited.list() == nullptr) {
      const DWORD error = GetLastError();
      close_all();
      return std::unexpected(system_message(error));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read;
    startup.StartupInfo.hStdOutput = out_write;
    startup.StartupInfo.hStdError = err_write;
    startup.lpAttributeList = inherited.list();
    PROCESS_INFORMATION info{};
    // No application name: the program is looked up the way a command line would find it (powershell.exe on
    // the system path). Suspended until it is in the job, so nothing it starts can escape the job.
    if (!CreateProcessW(
            nullptr, buffer.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
            nullptr, nullptr, &startup.StartupInfo, &info)) {
      const DWORD error = GetLastError();
      close_all();
      return std::unexpected(system_message(error));
    }
    if (!AssignProcessToJobObject(job, info.hProcess)) {
      const DWORD error = GetLastError();
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, INFINITE);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      close_all();
      return std::unexpected(system_message(error));
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    // The child's ends now belong to the child; holding them would keep its streams from ever ending.
    close_handle(in_read);
    close_handle(out_write);
    close_handle(err_write);
    return std::make_shared<Win32Child>(info.hProcess, job, in_write, out_read, err_read);
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_system_process_launcher() {
  return std::make_unique<Win32Launcher>();
}

}  // namespace lumen::platform
