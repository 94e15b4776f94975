#include <thread>

#include "kernel/backend.h"
#include "native/commands.h"
#include "platform/geometry.h"

namespace lumen::native {
namespace {

// Long enough for the hidden window to leave the screen before it is copied.
constexpr auto kHideDelay = std::chrono::milliseconds(140);

}  // namespace

kernel::Reply capture(kernel::Backend& backend, Runner& runner, bool context) {
  const int64_t hwnd = backend.runtime().last_outside_window.load();
  auto& p = backend.platform();
  if (!p.window) return std::unexpected(std::string("Window unavailable"));

  common::JsonDocument request(rapidjson::kObjectType);
  auto& a = request.GetAllocator();
  common::JsonValue rect;  // null: the helper falls back to the primary screen
  if (p.displays) {
    auto displays = p.displays->list();
    if (!displays) return std::unexpected(displays.error());
    auto frame = p.window->frame();
    if (!frame) return std::unexpected(frame.error());
    if (auto index = platform::display_of(*displays, *frame)) {
      const auto& bounds = (*displays)[*index].bounds;
      rect.SetObject();
      rect.AddMember("x", bounds.x, a);
      rect.AddMember("y", bounds.y, a);
      rect.AddMember("width", static_cast<uint32_t>(bounds.width), a);
      rect.AddMember("height", static_cast<uint32_t>(bounds.height), a);
    }
  }
  request.AddMember("action", "capture", a);
  request.AddMember("hwnd", hwnd, a);
  request.AddMember("context", context, a);
  request.AddMember("rect", rect, a);

  p.window->hide();
  std::this_thread::sleep_for(kHideDelay);
  auto reply = runner.run_script(request);
  // Back on every outcome, so a failed capture never leaves the student without the island.
  p.window->show_and_focus();
  return reply;
}

}  // namespace lumen::native
