// Answers the page's requests for its own files from the embedded table. The page is a
// single-page application: "/" and its routes ("/settings", "/knowledge": paths whose last
// segment has no extension) all get index.html, and the page picks the view itself.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "bridge/embedded_files.h"

namespace quenlo::bridge {

struct PageAsset {
  std::string_view bytes;
  std::string_view content_type;
};

class PageAssets {
 public:
  explicit PageAssets(std::span<const EmbeddedFile> files = embedded_page_files()) : files_(files) {}

  // The file for a request path, or nullopt when there is none (a missing "/app.js").
  std::optional<PageAsset> find(std::string_view path) const;

 private:
  std::optional<PageAsset> exact(std::string_view path) const;

  std::span<const EmbeddedFile> files_;
};

// The Content-Type for a file name, from its extension; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view file_name);

}  // namespace quenlo::bridge
