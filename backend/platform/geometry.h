// Pure geometry over the desktop's displays, shared by the island's placement and the window capture.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/window.h"

namespace lumen::platform {

// The display that holds the centre of `frame`, else the one it overlaps most; none when it is off every one.
std::optional<size_t> display_of(const std::vector<Display>& displays, const Rect& frame);

}  // namespace lumen::platform
