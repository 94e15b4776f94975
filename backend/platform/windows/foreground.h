// The window the user is working in: the foreground window and the process that owns it.
#pragma once

#include "platform/foreground.h"

namespace lumen::platform::windows {

class Win32Foreground : public Foreground {
 public:
  ForegroundWindow current() override;
};

}  // namespace lumen::platform::windows
