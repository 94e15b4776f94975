#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/error.h"

#include "common/app_identifier.h"

namespace lumen::platform::linux_ {

namespace {

std::string user_cache_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return cache;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.cache";
  return {};
}

}  // namespace

std::expected<void, std::string> make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_message(errno));
  // lstat: a link here, even to a good folder, is someone else's arrangement.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(system_message(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("It is not a folder"));
  if (info.st_uid != ::geteuid()) return std::unexpected(std::string("It belongs to another user"));
  if ((info.st_mode & 077) != 0) return std::unexpected(std::string("Other users can open it"));
  return {};
}

std::expected<void, std::string> write_private_file(const std::string& folder, const std::string& name,
                                                    std::string_view bytes) {
  const std::string path = folder + "/" + name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_message(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_message(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(system_message(error));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(system_message(errno));
  return {};
}

std::string instance_folder() {
  // The session's own folder is private by definition (the login manager makes it 0700 for the user).
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    return runtime;
  // Without one, a fixed name under /tmp lets a second start find the first; anyone can create that name
  // first, so it is used only when it is ours and closed to others.
  std::string fixed = "/tmp/lumen-" + std::to_string(::geteuid());
  if (make_private_folder(fixed)) return fixed;
  if (const std::string cache = user_cache_folder(); !cache.empty()) {
    ::mkdir(cache.c_str(), 0700);
    std::string folder = cache + "/" + common::kAppIdentifier + "-run";
    if (make_private_folder(folder)) return folder;
  }
  char unique[] = "/tmp/lumen-XXXXXX";
  if (::mkdtemp(unique) != nullptr) return unique;
  return {};
}

std::expected<std::string, std::string> write_icon_file(const std::string& identifier,
                                                        std::string_view icon) {
  const std::string base = instance_folder();
  if (base.empty()) return std::unexpected(std::string("No private folder for the icon"));
  std::string folder = base + "/" + identifier + "-icons";
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  if (auto written = write_private_file(folder, identifier + ".svg", icon); !written) {
    return std::unexpected(written.error());
  }
  return folder;
}

InstanceLock::~InstanceLock() {
  if (watch_ != 0) g_source_remove(watch_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool InstanceLock::acquire(const std::string& identifier, std::function<void()> on_second_start) {
  const std::string folder = instance_folder();
  // No private folder at all: running beats refusing to start.
  if (folder.empty()) return true;
  const std::string lock_path = folder + "/" + identifier + ".lock";
  const std::string socket_path = folder + "/" + identifier + ".socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);

  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: knock on its socket so it comes forward, and step aside.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        (void)::write(fd, "activate\n", 9);
      }
      ::close(fd);
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }
  // The lock is ours (or could not be taken at all, in which case running beats refusing to start).
  on_second_start_ = std::move(on_second_start);
  ::unlink(socket_path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(listen_fd_, 4) == 0) {
    ::chmod(socket_path.c_str(), 0600);
    watch_ = g_unix_fd_add(
        listen_fd_, G_IO_IN,
        [](gint fd, GIOCondition, gpointer self_ptr) -> gboolean {
          auto* self = static_cast<InstanceLock*>(self_ptr);
          const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) ::close(client);
          if (client >= 0 && self->on_second_start_) self->on_second_start_();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  return true;
}

}  // namespace lumen::platform::linux_
