// The monitors GDK reports, in physical pixels.
#pragma once

#include <gdk/gdk.h>

#include "platform/window.h"

namespace lumen::platform::linux_ {

class GdkDisplays : public Displays {
 public:
  std::expected<std::vector<Display>, std::string> list() override;
};

}  // namespace lumen::platform::linux_
