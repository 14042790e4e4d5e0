#include "bridge/local_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <utility>

#include "common/file_io.h"

namespace quenlo::bridge {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kImageTypes{{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
}};

// From the last '.' after the last '/' or '\', lower-cased; empty when there is none.
std::string lower_extension(std::string_view path) {
  auto name_start = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (name_start != std::string_view::npos && dot < name_start)) {
    return {};
  }
  std::string extension(path.substr(dot));
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

std::string_view image_type(std::string_view extension) {
  for (const auto& [known, type] : kImageTypes) {
    if (known == extension) return type;
  }
  return {};
}

}  // namespace

LocalFile load_local_file(std::string_view url_path, const LocalFileFilter& allowed) {
  if (url_path.starts_with(kLocalFilePrefix)) url_path.remove_prefix(kLocalFilePrefix.size());
  if (url_path.empty()) return {.status = 400};
  // A NUL would end the path where the system reads it, after the extension was checked.
  if (std::ranges::any_of(url_path, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return {.status = 400};

  // Lexical cleaning resolves "a/../b" and drops ".." at the root; one that remains would
  // climb out of wherever the path is taken from.
  const std::string cleaned = std::filesystem::path(url_path).lexically_normal().string();
  if (cleaned.find("..") != std::string::npos) return {.status = 403};
  if (image_type(lower_extension(cleaned)).empty()) return {.status = 403};

  // Judged by where the path really leads: a link named like an image may point anywhere.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(cleaned, error);
  if (error) return {.status = 404};
  const std::string_view content_type = image_type(lower_extension(real.string()));
  if (content_type.empty() || !allowed || !allowed(real)) return {.status = 403};

  auto bytes = readFile(real);
  if (!bytes) return {.status = 404};
  return {.status = 200, .content_type = std::string(content_type), .body = std::move(*bytes)};
}

}  // namespace quenlo::bridge
