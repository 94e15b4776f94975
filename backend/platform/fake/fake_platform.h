// Test doubles for the window-system services, so every portable module runs without a desktop. Each records
// what it was asked to do; tests read the records.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace lumen::platform::fake {

class RecordingLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::vector<std::string> opened() const;
  std::string failure;  // when set, open_url fails with it

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override;
  std::vector<std::pair<std::string, std::string>> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class FakeDisplays : public Displays {
 public:
  std::expected<std::vector<Display>, std::string> list() override { return displays; }
  std::vector<Display> displays{Display{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, "Fake display", true}};
};

class FakeWindow : public Window {
 public:
  std::expected<void, std::string> set_frame(const Rect& r) override;
  std::expected<void, std::string> set_visible_region(const Rect& r) override;
  std::expected<Rect, std::string> frame() override { return frame_; }
  void show_and_focus() override { visible = focused = true; }
  void hide() override { visible = false; }
  void show() override { visible = true; }

  Rect frame_{0, 0, kMinWindowWidth, kMinWindowHeight};
  Rect region{0, 0, kMinWindowWidth, kMinWindowHeight};
  bool visible = true, focused = false;
};

class FakeShortcuts : public Shortcuts {
 public:
  std::expected<void, std::string> add(const std::string& accelerator,
                                       std::function<void(KeyState)> handler) override;
  std::expected<void, std::string> remove(const std::string& accelerator) override;
  bool is_registered(const std::string& accelerator) override;
  // Simulates the user pressing and releasing a registered combination.
  bool trigger(const std::string& accelerator, KeyState state);
  std::string refuse;  // accelerator that another program "holds"

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::function<void(KeyState)>>> handlers_;
};

class FakeTray : public Tray {
 public:
  std::expected<void, std::string> show(const std::vector<TrayItem>& items,
                                        std::function<void(const std::string&)> on_choose) override;
  std::vector<TrayItem> items;
  std::function<void(const std::string&)> choose;
};

class FakeFileDialog : public FileDialog {
 public:
  std::expected<std::vector<std::filesystem::path>, std::string> choose_files(
      const FileFilter& filter) override;
  std::vector<std::filesystem::path> answer;
  FileFilter last_filter;
};

class FakeForeground : public Foreground {
 public:
  ForegroundWindow current() override { return window; }
  ForegroundWindow window;
};

// Displays from a text such as "2560x1440@1.5+0+0,Side=1920x1080@1+2560+0": a comma-separated list of
// [NAME=]WxH@SCALE+X+Y in physical pixels (X and Y may also be written with "-" for negative positions). The
// first is the primary display. Fails with a sentence naming the entry it could not read.
std::expected<std::vector<Display>, std::string> parse_display_spec(std::string_view spec);

// A platform made only of fakes, with keys in memory and state files in `data_folder`.
Platform make_fake_platform(std::filesystem::path data_folder);

}  // namespace lumen::platform::fake
