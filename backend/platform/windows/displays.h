// The monitors Windows reports, in physical pixels (the process is per-monitor DPI aware).
#pragma once

#include "platform/window.h"

namespace lumen::platform::windows {

class Win32Displays : public Displays {
 public:
  std::expected<std::vector<Display>, std::string> list() override;
};

}  // namespace lumen::platform::windows
