#include "platform/crash_dumps.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/error.h"

namespace lumen::platform {

std::expected<void, std::string> keep_out_of_crash_dumps() {
  // Not dumpable rather than a core size limit of 0: a core_pattern that pipes to a collector
  // (systemd-coredump, apport) receives the dump whatever RLIMIT_CORE says and leaves honouring it to the
  // collector, while a process that is not dumpable is not dumped at all (or, where the administrator set
  // fs.suid_dumpable to 2, only into a file for root). It also keeps other processes of the same user from
  // attaching to this one and reading its memory.
  // Children start dumpable again when they run a program of their own, so the web engine's processes and
  // the native helper, which never hold a key, keep their usual crash reports.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(linux_::system_message(errno));
  return {};
}

}  // namespace lumen::platform
