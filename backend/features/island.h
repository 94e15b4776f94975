// The island: the main window always covers at least 760 × 650 logical pixels at the top edge of one display,
// and only a rectangle of the requested size, centred at the top of it, is drawn and takes the pointer. The
// page animates the island by asking for sizes; this module turns each request into a window frame and a
// visible region, and lists the displays for the Display setting.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kernel/commands.h"
#include "platform/window.h"

namespace lumen::kernel {
class Backend;
}  // namespace lumen::kernel

namespace lumen::features {

inline constexpr double kInitialIslandWidth = 600;
inline constexpr double kInitialIslandHeight = 320;

struct IslandPlacement {
  platform::Rect frame;   // the whole window, physical desktop pixels
  platform::Rect region;  // the visible rectangle, window coordinates, physical pixels
  double width = 0;       // the visible size in logical pixels, as answered to the page
  double height = 0;
};

// The pure part of the placement: which display, what frame, what region. `current` and `primary` index into
// `displays` (either may be absent). A requested index beyond the list falls back like no index.
std::expected<IslandPlacement, std::string> compute_island(const std::vector<platform::Display>& displays,
                                                           std::optional<size_t> current,
                                                           std::optional<size_t> primary, double width,
                                                           double height, std::optional<uint64_t> display);

// "Display 2 · 1920 × 1080", or the system's name in place of "Display 2".
std::string display_label(const platform::Display& display, size_t index);

// Runs the placement against the backend's window and displays: moves the window only when its frame changes,
// then cuts its visible region. Answers the size given.
std::expected<IslandPlacement, std::string> place_island(kernel::Backend& backend, double width,
                                                         double height, std::optional<uint64_t> display);

// Places the island again at the size and on the display last asked for, after the displays or their scale
// changed. Nothing to do before the first placement.
std::expected<void, std::string> place_island_again(kernel::Backend& backend);

// Registers `resize` and `displays`.
void register_island_commands(kernel::CommandTable& table);

}  // namespace lumen::features
