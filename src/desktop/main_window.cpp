#include "desktop/main_window.h"

#include <algorithm>
#include <array>

#include "common/log.h"
#include "desktop/app_icon.h"
#include "desktop/environment.h"

namespace quenlo::desktop {
namespace {

constexpr const char* kWindowTitle = "Quenlo - AI 聊天助手";
constexpr int kWidth = 1200;
constexpr int kHeight = 800;
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;
constexpr GdkRGBA kBackground{30 / 255.0, 30 / 255.0, 30 / 255.0, 1.0};
// Without a compositor GTK frames the window with a solid border that is also its resize edge;
// the theme paints it light, which would ring the dark page in white.
constexpr const char* kWindowCss =
    "#quenlo-main { background-color: rgb(30, 30, 30); }"
    "#quenlo-main.solid-csd { box-shadow: none; }"
    "#quenlo-main.solid-csd decoration { border: 1px solid rgb(64, 64, 64); box-shadow: none; "
    "background-color: rgb(30, 30, 30); }";

// The page is drawn by the CPU (createWebView), so nothing in this process draws with OpenGL, yet
// three probes would load Mesa's driver and LLVM into it (about 25 MiB that stay mapped): GTK's
// GLX probe when it opens the display, and WebKitGTK's (2.50) EGL probes for the DMA-BUF frame
// transport and for the render device the page's process should use; neither library has an API
// for these. Without DMA-BUF, frames come as shared memory and the page's process opens no render
// device, so the device named here, which spares the second probe, is never opened.
constexpr std::array<EnvironmentSetting, 3> kWithoutOpenGl{{
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent"},
}};

// The settings of kWithoutOpenGl this run made: programs started for the user (the browser, a
// mail client, often WebKitGTK programs themselves) draw as they would without Quenlo.
std::vector<std::string>& settingsMadeHere() {
  static std::vector<std::string> names;
  return names;
}

// "http://127.0.0.1:5000/?token=x" → "http://127.0.0.1:5000/": what stays inside the window.
std::string originPrefix(const std::string& url) {
  auto hostStart = url.find("://");
  if (hostStart == std::string::npos) return url;
  auto pathStart = url.find('/', hostStart + 3);
  return pathStart == std::string::npos ? url + "/" : url.substr(0, pathStart + 1);
}

// Hands a link that leaves the page to the user's browser (web links and mail only; nothing
// that would run a local program).
void openOutside(const char* uri) {
  if (uri == nullptr) return;
  std::string target(uri);
  if (!target.starts_with("https://") && !target.starts_with("http://") && !target.starts_with("mailto:")) return;
  GAppLaunchContext* launch = launchContextWithout(settingsMadeHere());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, launch, &error)) {
    log::warn("[window] cannot open link in the browser", {{"uri", target}, {"error", error->message}});
    g_error_free(error);
  }
  g_object_unref(launch);
}

// Removes the browser's navigation entries from the page's context menu: the page is an
// application, so back, reload and "open in new window" would only break it. Editing entries
// (copy, paste) stay.
gboolean trimContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  constexpr std::array kDropped{
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,           WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,              WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
  };
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    auto* item = webkit_context_menu_get_item_at_position(menu, i);
    auto action = webkit_context_menu_item_get_stock_action(item);
    if (std::ranges::find(kDropped, action) != kDropped.end()) webkit_context_menu_remove(menu, item);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: show no menu at all
}

}  // namespace

void MainWindow::prepareEnvironment() { settingsMadeHere() = setUnlessSet(kWithoutOpenGl); }

MainWindow::MainWindow(const std::string& pageUrl, const std::filesystem::path& webDataFolder,
                       std::function<bool()> closeRequested)
    : pageUrl_(pageUrl), closeRequested_(std::move(closeRequested)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(window(), kWindowTitle);
  gtk_window_set_default_size(window(), kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window(), nullptr, &limits, GDK_HINT_MIN_SIZE);
  // No frame from the window manager: the page draws the title bar. An empty title bar widget
  // keeps GTK's own resize edges, which a plainly undecorated window would lose.
  gtk_window_set_titlebar(window(), gtk_fixed_new());
  if (GdkPixbuf* icon = loadAppIcon()) {
    gtk_window_set_icon(window(), icon);
    g_object_unref(icon);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  // For the screen, since the frame is drawn by the window's decoration node; the selectors
  // name this window only, so dialogs keep the theme's look.
  gtk_widget_set_name(window_, "quenlo-main");
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  view_ = createWebView(webDataFolder);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  connectWindowSignals();
  connectPageSignals();
  webkit_web_view_load_uri(view_, pageUrl_.c_str());
}

MainWindow::~MainWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
}

WebKitWebView* MainWindow::createWebView(const std::filesystem::path& webDataFolder) {
  auto data = (webDataFolder / "data").string();
  auto cache = (webDataFolder / "cache").string();
  WebKitWebsiteDataManager* storage =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(storage);
  g_object_unref(storage);
  // One local page: no need for the memory a browser spends on caching many sites.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  webkit_web_view_set_background_color(view, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is drawn without the GPU: the GPU's memory belongs to the model, and a chat page
  // needs no accelerated compositing (it also keeps about 100 MB of compositing buffers away).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return view;
}

void MainWindow::connectWindowSignals() {
  // The window is never destroyed by a close: either the application keeps it (tray, exit in
  // progress), or the program is ending anyway and hiding it is all that is left to do.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, MainWindow* self) -> gboolean {
                     if (!self->closeRequested_()) self->hide();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, MainWindow* self) -> gboolean {
                     self->minimised_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     self->maximised_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   }),
                   this);
}

void MainWindow::connectPageSignals() {
  g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, MainWindow* self) -> gboolean {
                     if (event->type == GDK_BUTTON_PRESS) {
                       self->lastPress_.button = event->button;
                       self->lastPress_.rootX = static_cast<int>(event->x_root);
                       self->lastPress_.rootY = static_cast<int>(event->y_root);
                       self->lastPress_.time = event->time;
                     }
                     return FALSE;  // the page still gets the press
                   }),
                   this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  MainWindow* self) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       return FALSE;
                     }
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     bool insidePage = uri != nullptr && std::string(uri).starts_with(originPrefix(self->pageUrl_));
                     if (insidePage && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     openOutside(uri);
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(trimContextMenu), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) log::info("[window] 页面已加载");
                   }),
                   nullptr);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                     log::error("[window] page load failed", {{"uri", std::string(uri ? uri : "")},
                                                              {"error", std::string(error ? error->message : "")}});
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                     log::warn("[window] page process ended, reloading", {{"reason", static_cast<int>(reason)}});
                     webkit_web_view_reload(view);
                   }),
                   nullptr);
}

void MainWindow::show() {
  gtk_widget_show_all(window_);
  gtk_window_deiconify(window());
  gtk_window_present(window());
  visible_ = true;
}

void MainWindow::hide() {
  gtk_widget_hide(window_);
  visible_ = false;
}

void MainWindow::minimise() { gtk_window_iconify(window()); }

void MainWindow::toggleMaximise() {
  if (maximised_) {
    gtk_window_unmaximize(window());
  } else {
    gtk_window_maximize(window());
  }
}

bool MainWindow::buttonStillHeld() const {
  if (lastPress_.button < 1 || lastPress_.button > 5) return false;
  GdkWindow* surface = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  if (surface == nullptr || seat == nullptr) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(surface, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK << (lastPress_.button - 1))) != 0;
}

void MainWindow::startDrag() {
  if (!buttonStillHeld()) return;
  gtk_window_begin_move_drag(window(), static_cast<gint>(lastPress_.button), lastPress_.rootX, lastPress_.rootY,
                             lastPress_.time);
}

}  // namespace quenlo::desktop
