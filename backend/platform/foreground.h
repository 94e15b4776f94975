// Which window of another program the student was last working in.
#pragma once

#include <cstdint>

namespace lumen::platform {

struct ForegroundWindow {
  int64_t handle = 0;  // 0 when there is none
  int64_t process_id = 0;
  // False for a window nobody works in, though it may hold the focus for a moment: the desktop shell's own
  // (taskbar, tray overflow, desktop), hidden, cloaked and tool windows, and those of processes this program
  // started. Text actions and captures never aim at one.
  bool workplace = true;
};

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The current foreground window and its owning process; two cheap system calls.
  virtual ForegroundWindow current() = 0;
};

}  // namespace lumen::platform
