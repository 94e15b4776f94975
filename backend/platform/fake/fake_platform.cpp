#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/memory_credential_store.h"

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
  return std::any_of(handlers_.begin(), handlers_.end(),
                     [&](const auto& h) { return h.first == accelerator; });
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

namespace lumen::platform::fake {
namespace {

bool read_int(std::string_view& text, int64_t& out) {
  size_t i = 0;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 10)
    value = value * 10 + (text[i++] - '0');
  if (i == 0) return false;
  text.remove_prefix(i);
  out = value;
  return true;
}

std::optional<Display> parse_one(std::string_view entry) {
  Display d;
  if (auto eq = entry.find('='); eq != std::string_view::npos) {
    d.name = std::string(entry.substr(0, eq));
    entry.remove_prefix(eq + 1);
  }
  int64_t w = 0, h = 0;
  if (!read_int(entry, w) || entry.empty() || entry[0] != 'x') return std::nullopt;
  entry.remove_prefix(1);
  if (!read_int(entry, h) || entry.empty() || entry[0] != '@') return std::nullopt;
  entry.remove_prefix(1);
  size_t scale_end = entry.find_first_of("+-");
  if (scale_end == std::string_view::npos || scale_end == 0) return std::nullopt;
  const std::string scale_text(entry.substr(0, scale_end));
  char* end = nullptr;
  d.scale = std::strtod(scale_text.c_str(), &end);
  if (end != scale_text.c_str() + scale_text.size() || !(d.scale > 0)) return std::nullopt;
  entry.remove_prefix(scale_end);
  int64_t pos[2] = {0, 0};
  for (int64_t& p : pos) {
    if (entry.empty() || (entry[0] != '+' && entry[0] != '-')) return std::nullopt;
    bool negative = entry[0] == '-';
    entry.remove_prefix(1);
    if (!negative && !entry.empty() && entry[0] == '-') {  // "+-1920" as well as "-1920"
      negative = true;
      entry.remove_prefix(1);
    }
    if (!read_int(entry, p)) return std::nullopt;
    if (negative) p = -p;
  }
  if (!entry.empty() || w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  d.bounds = {static_cast<int32_t>(pos[0]), static_cast<int32_t>(pos[1]), static_cast<int32_t>(w),
              static_cast<int32_t>(h)};
  d.work_area = d.bounds;
  return d;
}

}  // namespace

std::expected<std::vector<Display>, std::string> parse_display_spec(std::string_view spec) {
  std::vector<Display> out;
  for (;;) {
    const size_t comma = spec.find(',');
    const std::string_view entry = spec.substr(0, comma);
    auto display = parse_one(entry);
    if (!display) {
      return std::unexpected("Could not read the display \"" + std::string(entry) +
                             "\"; write it as [NAME=]WxH@SCALE+X+Y, for example 1920x1080@1+0+0.");
    }
    out.push_back(std::move(*display));
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (out.empty())
    return std::unexpected(std::string("Give at least one display, for example 1920x1080@1+0+0."));
  out.front().primary = true;
  return out;
}

}  // namespace lumen::platform::fake
