// The monitors Windows reports, in physical pixels (the process is per-monitor DPI aware).
#pragma once

#include <windows.h>

#include <atomic>

#include "platform/window.h"

namespace lumen::platform::windows {

class Win32Displays : public Displays {
 public:
  std::expected<std::vector<Display>, std::string> list() override;

  // The web view scales its page by the display's DPI times the student's text size (Settings, Accessibility,
  // Text size), which is one setting for every display. Given the web view's rasterization scale and the
  // window it is in, each display's scale includes that text size from then on. Any thread.
  void follow_rasterization_scale(double rasterization_scale, HWND window);

 private:
  std::atomic<double> text_scale_{1.0};
};

}  // namespace lumen::platform::windows
