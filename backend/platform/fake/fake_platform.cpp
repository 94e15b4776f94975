#include "platform/fake/fake_platform.h"

#include <algorithm>

#include "platform/fake/memory_credential_store.h"

namespace lumen::platform::fake {

std::expected<void, std::string> RecordingLauncher::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (!failure.empty()) return std::unexpected(failure);
  opened_.push_back(url);
  return {};
}

std::vector<std::string> RecordingLauncher::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingEvents::emit(std::string_view name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(name), std::move(payload_json));
}

std::vector<std::pair<std::string, std::string>> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::expected<void, std::string> FakeWindow::set_frame(const Rect& r) {
  frame_ = r;
  return {};
}

std::expected<void, std::string> FakeWindow::set_visible_region(const Rect& r) {
  region = r;
  return {};
}

std::expected<void, std::string> FakeShortcuts::add(const std::string& accelerator,
                                                    std::function<void(KeyState)> handler) {
  std::lock_guard lock(mutex_);
  if (accelerator == refuse) return std::unexpected(std::string("The shortcut is held by another program."));
  handlers_.emplace_back(accelerator, std::move(handler));
  return {};
}

std::expected<void, std::string> FakeShortcuts::remove(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [&](const auto& h) { return h.first == accelerator; });
  return {};
}

bool FakeShortcuts::is_registered(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  return std::any_of(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.first == accelerator; });
}

bool FakeShortcuts::trigger(const std::string& accelerator, KeyState state) {
  std::function<void(KeyState)> handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& h : handlers_) {
      if (h.first == accelerator) handler = h.second;
    }
  }
  if (!handler) return false;
  handler(state);
  return true;
}

std::expected<void, std::string> FakeTray::show(const std::vector<TrayItem>& shown,
                                                std::function<void(const std::string&)> on_choose) {
  items = shown;
  choose = std::move(on_choose);
  return {};
}

std::expected<std::vector<std::filesystem::path>, std::string> FakeFileDialog::choose_files(
    const FileFilter& filter) {
  last_filter = filter;
  return answer;
}

Platform make_fake_platform(std::filesystem::path data_folder) {
  Platform p;
  p.data_folder = std::move(data_folder);
  p.credentials = std::make_unique<MemoryCredentialStore>();
  p.launcher = std::make_unique<RecordingLauncher>();
  p.events = std::make_unique<RecordingEvents>();
  p.displays = std::make_unique<FakeDisplays>();
  p.window = std::make_unique<FakeWindow>();
  p.shortcuts = std::make_unique<FakeShortcuts>();
  p.tray = std::make_unique<FakeTray>();
  p.file_dialog = std::make_unique<FakeFileDialog>();
  p.foreground = std::make_unique<FakeForeground>();
  return p;
}

}  // namespace lumen::platform::fake
