#include "desktop/tray.h"

#include "common/log.h"

namespace quenlo::desktop {
namespace {

constexpr const char* kTrayTitle = "Quenlo - AI 聊天助手";

GtkWidget* menuItem(const char* label, const char* tooltip, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_tooltip_text(item, tooltip);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer run) {
                     (*static_cast<std::function<void()>*>(run))();
                   }),
                   action);
  return item;
}

}  // namespace

Tray::Tray(const std::filesystem::path& iconFolder, Actions actions) : actions_(std::move(actions)) {
  indicator_ = app_indicator_new_with_path("quenlo", "quenlo", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           iconFolder.c_str());
  // Without a StatusNotifier host the library falls back to an old XEmbed status icon; that code
  // reads past the end of the icon theme's search path list (a crash under AddressSanitizer).
  // The window minimises instead of hiding when no tray host is there, so the fallback is off.
  AppIndicatorClass* indicatorClass = APP_INDICATOR_GET_CLASS(indicator_);
  indicatorClass->fallback = nullptr;
  indicatorClass->unfallback = nullptr;
  // Tray hosts show the title as the icon's tooltip.
  app_indicator_set_title(indicator_, kTrayTitle);
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&Tray::onConnectionChanged), this);
  app_indicator_set_menu(indicator_, GTK_MENU(buildMenu()));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_object_unref(indicator_);
}

GtkWidget* Tray::buildMenu() {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = menuItem("显示Quenlo", "显示主窗口", &actions_.show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menuItem("退出Quenlo", "退出程序", &actions_.exit));
  gtk_widget_show_all(menu);
  // Tray hosts open the menu on a click; the secondary click (middle button) shows the window
  // at once.
  app_indicator_set_secondary_activate_target(indicator_, show);
  return menu;
}

void Tray::onConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
  static_cast<Tray*>(self)->available_ = connected != FALSE;
  log::info(connected ? "[tray] 托盘图标已显示" : "[tray] 托盘不可用，关闭窗口时改为最小化");
}

}  // namespace quenlo::desktop
