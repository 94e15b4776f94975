#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace lumen::platform::linux_ {

std::string instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') return runtime;
  std::string folder = "/tmp/lumen-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

InstanceLock::~InstanceLock() {
  if (watch_ != 0) g_source_remove(watch_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool InstanceLock::acquire(const std::string& identifier, std::function<void()> on_second_start) {
  const std::string folder = instance_folder();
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
