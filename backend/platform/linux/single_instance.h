// One Lumen per user. The session bus does this through GApplication; where no session bus can be reached, a
// lock file and a socket under the user's runtime folder, keyed by the application identifier, do it instead.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace lumen::platform::linux_ {

class InstanceLock {
 public:
  ~InstanceLock();
  // True when this process is the first: it then listens, and `on_second_start` runs on the main loop for
  // each later start. False when another instance holds the lock; that instance has been told to come
  // forward.
  bool acquire(const std::string& identifier, std::function<void()> on_second_start);

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned int watch_ = 0;
  std::function<void()> on_second_start_;
};

// The folder the lock, the socket and the tray's icon file live in, one only this user can write: the
// session's $XDG_RUNTIME_DIR; else /tmp/lumen-<uid>, made private (0700) and refused when another user
// prepared it or it is open to others; else a private folder in the user's cache folder; else a fresh private
// folder under /tmp (which keeps files safe but no longer finds another instance). Empty only when none of
// these can be made.
std::string instance_folder();

// Makes `path` a folder only this user can use: created with mode 0700 when missing. Refused, with the
// reason, when it is a link, not a folder, belongs to another user, or others may enter it.
std::expected<void, std::string> make_private_folder(const std::string& path);

// Writes `bytes` as a fresh file `name` (mode 0600) in `folder`, removing whatever had that name and never
// following a link.
std::expected<void, std::string> write_private_file(const std::string& folder, const std::string& name,
                                                    std::string_view bytes);

// The tray needs the icon as a file: writes it into a private folder beside the instance lock and answers
// that folder.
std::expected<std::string, std::string> write_icon_file(const std::string& identifier, std::string_view icon);

}  // namespace lumen::platform::linux_
