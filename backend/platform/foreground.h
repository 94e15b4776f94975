// Which window of another program the student was last working in.
#pragma once

#include <cstdint>

namespace lumen::platform {

struct ForegroundWindow {
  int64_t handle = 0;  // 0 when there is none
  int64_t process_id = 0;
};

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The current foreground window and its owning process; two cheap system calls.
  virtual ForegroundWindow current() = 0;
};

}  // namespace lumen::platform
