#include "features/island.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/backend.h"
#include "platform/geometry.h"

namespace lumen::features {
namespace {

// Half away from zero, saturated to the signed 32-bit range; not-a-number counts as 0.
int32_t round_to_int(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

// Whole numbers go out as integers ("600", not "600.0") so the page sees the same text either host writes.
std::string number_json(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  rapidjson::Value v;
  v.SetDouble(std::isfinite(value) ? value : 0);
  return common::to_sorted_json(v);
}

}  // namespace

std::expected<IslandPlacement, std::string> compute_island(const std::vector<platform::Display>& displays,
                                                           std::optional<size_t> current,
                                                           std::optional<size_t> primary, double width,
                                                           double height, std::optional<uint64_t> display) {
  const platform::Display* chosen = nullptr;
  if (display && *display < displays.size()) {
    chosen = &displays[*display];
  } else if (current && *current < displays.size()) {
    chosen = &displays[*current];
  } else if (primary && *primary < displays.size()) {
    chosen = &displays[*primary];
  }
  if (chosen == nullptr) return std::unexpected(std::string("No display is available"));

  const double s = chosen->scale > 0 ? chosen->scale : 1;
  const double mw = chosen->bounds.width;
  const double mh = chosen->bounds.height;
  const double w = std::isnan(width) ? mw / s : std::min(width, mw / s);
  const double h = std::isnan(height) ? mh / s : std::min(height, mh / s);

  const int32_t vw = round_to_int(s * w);
  const int32_t vh = round_to_int(s * h);
  const double min_w = platform::kMinWindowWidth, min_h = platform::kMinWindowHeight;
  // Never wider or taller than the display, so the result fits the display's own int32_t.
  const auto ww =
      static_cast<int32_t>(std::min<int64_t>(round_to_int(s * std::max(w, min_w)), chosen->bounds.width));
  const auto wh =
      static_cast<int32_t>(std::min<int64_t>(round_to_int(s * std::max(h, min_h)), chosen->bounds.height));

  IslandPlacement placement;
  // Integer division truncates toward zero, which is the halving wanted for both the position and the margin.
  placement.frame = {static_cast<int32_t>(chosen->bounds.x + (int64_t{chosen->bounds.width} - ww) / 2),
                     chosen->bounds.y, ww, wh};
  const int32_t left = static_cast<int32_t>((int64_t{ww} - vw) / 2);
  placement.region = {left, 0, static_cast<int32_t>(int64_t{ww} - left - left), vh};
  placement.width = vw / s;
  placement.height = vh / s;
  return placement;
}

std::string display_label(const platform::Display& display, size_t index) {
  std::string name = display.name.empty() ? "Display " + std::to_string(index + 1) : display.name;
  return name + " \u00b7 " + std::to_string(display.bounds.width) + " \u00d7 " +
         std::to_string(display.bounds.height);
}

std::expected<IslandPlacement, std::string> place_island(kernel::Backend& backend, double width,
                                                         double height, std::optional<uint64_t> display) {
  auto& p = backend.platform();
  if (!p.window || !p.displays) return std::unexpected(std::string("No window"));
  backend.runtime().island_request.with([&](kernel::IslandRequest& request) {
    request = {true, width, height, display};
  });
  auto displays = p.displays->list();
  if (!displays) return std::unexpected(displays.error());
  auto frame = p.window->frame();
  if (!frame) return std::unexpected(frame.error());
  std::optional<size_t> primary;
  for (size_t i = 0; i < displays->size(); ++i) {
    if ((*displays)[i].primary) {
      primary = i;
      break;
    }
  }
  auto placement =
      compute_island(*displays, platform::display_of(*displays, *frame), primary, width, height, display);
  if (!placement) return placement;
  const auto& f = placement->frame;
  if (frame->x != f.x || frame->y != f.y || frame->width != f.width || frame->height != f.height) {
    if (auto moved = p.window->set_frame(f); !moved) return std::unexpected(moved.error());
  }
  if (auto cut = p.window->set_visible_region(placement->region); !cut) return std::unexpected(cut.error());
  return placement;
}

std::expected<void, std::string> place_island_again(kernel::Backend& backend) {
  const kernel::IslandRequest request =
      backend.runtime().island_request.with([](kernel::IslandRequest& last) { return last; });
  if (!request.made) return {};
  auto placed = place_island(backend, request.width, request.height, request.display);
  if (!placed) return std::unexpected(placed.error());
  return {};
}

void register_island_commands(kernel::CommandTable& table) {
  table.add({"resize",
             {{"width", kernel::ArgKind::Number},
              {"height", kernel::ArgKind::Number},
              {"display", kernel::ArgKind::DisplayIndex}},
             kernel::RunsOn::EventLoop,
             [](kernel::Backend& b, common::JsonValue& args) -> kernel::Reply {
               const auto* index = common::find_member(args, "display");
               std::optional<uint64_t> display;
               if (index != nullptr && index->IsUint64()) display = index->GetUint64();
               auto placed =
                   place_island(b, common::number_value(*common::find_member(args, "width")),
                                common::number_value(*common::find_member(args, "height")), display);
               if (!placed) return std::unexpected(placed.error());
               return "{\"height\":" + number_json(placed->height) +
                      ",\"width\":" + number_json(placed->width) + "}";
             }});
  table.add({"displays",
             {},
             kernel::RunsOn::EventLoop,
             [](kernel::Backend& b, common::JsonValue&) -> kernel::Reply {
               auto& p = b.platform();
               if (!p.window || !p.displays) return std::unexpected(std::string("No window"));
               auto displays = p.displays->list();
               if (!displays) return std::unexpected(displays.error());
               std::string out = "[";
               for (size_t i = 0; i < displays->size(); ++i) {
                 if (i > 0) out += ',';
                 out += common::quote(display_label((*displays)[i], i));
               }
               return out + "]";
             }});
}

}  // namespace lumen::features
