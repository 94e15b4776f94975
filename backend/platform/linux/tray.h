// The tray icon: a StatusNotifierItem through libayatana-appindicator, with its menu exported over D-Bus.
#pragma once

#include <string>

#include "platform/tray.h"

namespace lumen::platform::linux_ {

class IndicatorTray : public Tray {
 public:
  // `icon_folder` holds `icon_name`.png (the application icon).
  IndicatorTray(std::string icon_folder, std::string icon_name);
  std::expected<void, std::string> show(const std::vector<TrayItem>& items,
                                        std::function<void(const std::string& id)> on_choose) override;

 private:
  std::string icon_folder_;
  std::string icon_name_;
  std::function<void(const std::string&)> on_choose_;
  void* indicator_ = nullptr;
};

}  // namespace lumen::platform::linux_
