#include "platform/linux/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "common/app_identifier.h"

namespace lumen::platform::linux_ {

IndicatorTray::IndicatorTray(std::string icon_folder, std::string icon_name)
    : icon_folder_(std::move(icon_folder)), icon_name_(std::move(icon_name)) {}

std::expected<void, std::string> IndicatorTray::show(const std::vector<TrayItem>& items,
                                                     std::function<void(const std::string& id)> on_choose) {
  on_choose_ = std::move(on_choose);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry =
        item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(entry), "lumen-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self_ptr) {
                         auto* self = static_cast<IndicatorTray*>(self_ptr);
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "lumen-id"));
                         if (self->on_choose_ && id != nullptr) self->on_choose_(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new_with_path(common::kAppIdentifier, icon_name_.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder_.c_str());
  if (indicator == nullptr) return std::unexpected(std::string("The tray icon could not be created."));
  app_indicator_set_title(indicator, "Lumen");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  return {};
}

}  // namespace lumen::platform::linux_
