#include "desktop/app_icon.h"

#include <gio/gio.h>

#include <string_view>

#include "common/file_io.h"

// Generated from resources.gresource.xml. Registered by hand: a resource that registers itself
// from a constructor would be dropped by the linker, since nothing refers to it.
extern "C" void quenlo_desktop_register_resource(void);

namespace quenlo::desktop {
namespace {

constexpr const char* kIconResource = "/org/quenlo/quenlo.png";

// Writes `content` unless the file already holds exactly it, so a start changes nothing on disk
// when nothing moved.
Status writeIfChanged(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  if (auto current = readFile(path); current && *current == content) return {};
  return replaceFile(path, content, mode);
}

void registerResources() {
  static const bool registered = [] {
    quenlo_desktop_register_resource();
    return true;
  }();
  (void)registered;
}

}  // namespace

GdkPixbuf* loadAppIcon() {
  registerResources();
  return gdk_pixbuf_new_from_resource(kIconResource, nullptr);
}

Status writeAppIcon(const std::filesystem::path& folder) {
  registerResources();
  GBytes* bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::unexpected(Error("application icon missing from the program"));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string content(data, size);
  g_bytes_unref(bytes);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return writeIfChanged(folder / "quenlo.png", content, 0644);
}

Status writeDesktopEntry(const std::filesystem::path& appDir, const std::filesystem::path& executable,
                         const std::filesystem::path& icon) {
  // Exec holds the path quoted, with ", `, $ and \ escaped by a backslash, and every backslash
  // of that doubled again by the entry's string escapes; % is the field-code sign.
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quenlo\n"
      "Comment=AI 聊天助手\n"
      "Exec=" + quoted + "\n"
      "Icon=" + icon.string() + "\n"
      "Terminal=false\n"
      "Categories=Utility;Chat;\n"
      "StartupWMClass=quenlo\n";
  return writeIfChanged(appDir / "quenlo.desktop", entry, 0755);
}

}  // namespace quenlo::desktop
