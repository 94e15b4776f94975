// One Lumen per user. The session bus does this through GApplication; where no session bus can be reached, a
// lock file and a socket under the user's runtime folder, keyed by the application identifier, do it instead.
#pragma once

#include <functional>
#include <string>

namespace lumen::platform::linux_ {

class InstanceLock {
 public:
  ~InstanceLock();
  // True when this process is the first: it then listens, and `on_second_start` runs on the main loop for each
  // later start. False when another instance holds the lock; that instance has been told to come forward.
  bool acquire(const std::string& identifier, std::function<void()> on_second_start);

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned int watch_ = 0;
  std::function<void()> on_second_start_;
};

// The folder the lock and socket live in: $XDG_RUNTIME_DIR, else a private folder under /tmp.
std::string instance_folder();

}  // namespace lumen::platform::linux_
