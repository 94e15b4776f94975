#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/linux/error.h"

namespace lumen::platform {
namespace {

using linux_::posix_error;
using linux_::system_message;

std::string failure(const char* verb, const std::filesystem::path& path, int error) {
  return posix_error(std::string("Could not ") + verb + " " + path.filename().string(), error);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failure of close (which can report a deferred write error) is seen.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes,
                                           const std::filesystem::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_durably(const std::filesystem::path& path, std::string_view bytes) {
  // Always a fresh file of ours: whatever is found under the name (a stale file with a wider mode, a link
  // planted to redirect the write elsewhere) is removed rather than opened, and the new file is created
  // exclusively, without following links, readable by its owner only.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure("write", path, errno));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(failure("write", path, errno));
  if (auto r = write_all(fd.get(), bytes, path); !r) return r;
  if (::fdatasync(fd.get()) != 0) return std::unexpected(failure("write", path, errno));
  if (fd.close() != 0) return std::unexpected(failure("write", path, errno));
  return {};
}

}  // namespace

std::expected<void, std::string> read_file(const std::filesystem::path& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure("read", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure("read", path, errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(failure("read", path, EISDIR));
  // Sized from the file's information (reusing the buffer's capacity), but read to the end whatever it says:
  // the file may have changed since. The buffer is not zero-filled first: for a large history that is a
  // second pass over every page before the read writes it.
  const size_t expected = static_cast<size_t>(info.st_size);
  size_t used = 0;
  std::optional<std::string> failed;
  out.resize_and_overwrite(expected, [&](char* buffer, size_t room) {
    while (used < room) {
      const ssize_t n = ::read(fd.get(), buffer + used, room - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = failure("read", path, errno);
        return size_t{0};
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    return used;
  });
  if (failed) return std::unexpected(std::move(*failed));
  // Filled to the size measured: the file may have grown since, so read on to its end.
  while (out.size() >= expected) {
    char spill[4096];
    const ssize_t n = ::read(fd.get(), spill, sizeof spill);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("read", path, errno));
    }
    if (n == 0) break;
    out.append(spill, static_cast<size_t>(n));
  }
  return {};  // std::string keeps a NUL after its last byte
}

std::expected<void, std::string> read_file_pieces(const std::filesystem::path& path, std::size_t piece,
                                                  const std::function<bool(std::string_view)>& take) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure("read", path, errno));
  std::string buffer;
  buffer.resize_and_overwrite(std::max<std::size_t>(piece, 1), [](char*, size_t room) { return room; });
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("read", path, errno));
    }
    if (n == 0 || !take(std::string_view(buffer.data(), static_cast<size_t>(n)))) return {};
  }
}

std::expected<void, std::string> write_file_durably(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  return write_durably(path, bytes);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failure("replace", to, errno));
  return {};
}

std::expected<void, std::string> link_or_copy(const std::filesystem::path& from,
                                              const std::filesystem::path& to,
                                              const std::filesystem::path& scratch) {
  ::unlink(scratch.c_str());
  if (::link(from.c_str(), scratch.c_str()) != 0) {
    const int error = errno;
    if (error != EXDEV && error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS) {
      return std::unexpected(failure("back up", from, error));
    }
    // The file system has no hard links: copy the bytes instead.
    std::string bytes;
    if (auto r = read_file(from, bytes); !r) return std::unexpected(r.error());
    if (auto r = write_durably(scratch, bytes); !r) return r;
  }
  if (::rename(scratch.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(scratch.c_str());
    return std::unexpected(failure("write", to, error));
  }
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure("open the folder", folder, errno));
  // Some file systems cannot sync a folder; their renames are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    return std::unexpected(failure("flush the folder", folder, errno));
  }
  return {};
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  const auto cannot_create = [&](int error) {
    return std::unexpected(posix_error("Could not create the folder " + folder.string(), error));
  };
  // Each missing folder is made private (0700): the conversations inside are nobody else's business, and a
  // folder others can enter lets them list them. Folders that already exist keep their mode.
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return cannot_create(errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return cannot_create(errno);
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(std::string("Could not create the folder ") + folder.string() +
                           ": A file with that name is in the way");
  }
  // A folder prepared by someone else would leave them owning the history, free to read or swap its files.
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(std::string("Could not use the folder ") + folder.string() +
                           ": It belongs to another user. Move it away and try again.");
  }
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return std::unexpected(std::string("Could not use the folder ") + folder.string() +
                           ": Other users can change it. Make it private (chmod 700) and try again.");
  }
  return {};
}

bool file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<uint64_t, std::string> file_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(system_message(errno));
  return static_cast<uint64_t>(info.st_size);
}

std::expected<void, ChosenFileFailure> read_chosen_file(const std::filesystem::path& path, uint64_t limit,
                                                        std::string* out) {
  // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer that may never come. It changes
  // nothing for a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::Unreadable, system_message(errno)});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::Unreadable, system_message(errno)});
  }
  if (S_ISDIR(info.st_mode))
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::Unreadable, system_message(EISDIR)});
  if (!S_ISREG(info.st_mode)) return std::unexpected(ChosenFileFailure{ChosenFileProblem::NotAFile, {}});
  if (static_cast<uint64_t>(info.st_size) > limit) {
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::TooLarge, {}});
  }
  if (out == nullptr) return {};
  // One byte past the limit tells a file that grew since fstat from one that is exactly at it.
  out->resize(static_cast<size_t>(info.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out->size()) {
      if (used > limit) return std::unexpected(ChosenFileFailure{ChosenFileProblem::TooLarge, {}});
      out->resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, out->size() + (64u << 10))));
    }
    const ssize_t n = ::read(fd.get(), out->data() + used, out->size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChosenFileFailure{ChosenFileProblem::Unreadable, system_message(errno)});
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) return std::unexpected(ChosenFileFailure{ChosenFileProblem::TooLarge, {}});
  out->resize(used);
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace lumen::platform
