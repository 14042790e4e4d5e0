/*
 * Resolves a request path by exact match against the embedded table, then falls back to the index
 * page when the last segment has no dot. The answer holds views, not copies, so the table's bytes
 * must outlive it.
 */
#include "bridge/page_assets.h"

#include <array>
#include <utility>

namespace quenlo::bridge {
namespace {

constexpr std::string_view kIndex = "/index.html";

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
}};

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  // A path ending in '/' gives an empty segment, so find() treats "/settings/" as a route.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  auto dot = last_segment(file_name).rfind('.');
  if (dot != std::string_view::npos) {
    // The dot's position counts from the segment's start, so the cut must use the segment too:
    // "/v1.2/logo.min.js" gives "logo.min.js", dot 8, ".js".
    std::string_view extension = last_segment(file_name).substr(dot);
    for (const auto& [known, type] : kContentTypes) {
      // Case matters here: ".PNG" matches nothing and gets the fallback type.
      if (known == extension) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<PageAsset> PageAssets::find(std::string_view path) const {
  if (path == "/") return exact(kIndex);
  // Tried before the route test, so an embedded file without an extension is still served as
  // itself.
  if (auto asset = exact(path)) return asset;
  // A route of the page, not a file: the page itself answers it.
  if (last_segment(path).find('.') == std::string_view::npos) return exact(kIndex);
  return std::nullopt;
}

std::optional<PageAsset> PageAssets::exact(std::string_view path) const {
  for (const auto& file : files_) {
    if (file.path == path) return PageAsset{file.bytes, content_type_for(file.path)};
  }
  return std::nullopt;
}

}  // namespace quenlo::bridge
