#include "platform/geometry.h"

#include <algorithm>

namespace lumen::platform {

std::optional<size_t> display_of(const std::vector<platform::Display>& displays,
                                 const platform::Rect& frame) {
  const int64_t cx = int64_t{frame.x} + frame.width / 2;
  const int64_t cy = int64_t{frame.y} + frame.height / 2;
  std::optional<size_t> best;
  int64_t best_area = 0;
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& b = displays[i].bounds;
    if (cx >= b.x && cy >= b.y && cx < int64_t{b.x} + b.width && cy < int64_t{b.y} + b.height) return i;
    const int64_t w = std::min<int64_t>(int64_t{frame.x} + frame.width, int64_t{b.x} + b.width) -
                      std::max<int64_t>(frame.x, b.x);
    const int64_t h = std::min<int64_t>(int64_t{frame.y} + frame.height, int64_t{b.y} + b.height) -
                      std::max<int64_t>(frame.y, b.y);
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  return best;
}

}  // namespace lumen::platform
