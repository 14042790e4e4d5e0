// Serves the user's own image files (chat background, avatars) to the page. The page asks for
// "/local-file/" followed by the URL-encoded absolute path; only image files are served, and
// never through a path that climbs with "..".
#pragma once

#include <string>
#include <string_view>

namespace quenlo::bridge {

inline constexpr std::string_view kLocalFilePrefix = "/local-file/";

// Sent with every local file: an SVG can carry script, and it must never run in the page's
// origin; nor may a browser guess another type than the one given.
inline constexpr std::string_view kLocalFileContentPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

struct LocalFile {
  int status = 200;
  std::string content_type;  // set when status is 200
  std::string body;
};

// `url_path` is the already decoded path; the "/local-file/" prefix is removed when present.
// 400: nothing left; 403: ".." after lexical cleaning, or not an image extension
// (.jpg .jpeg .png .gif .webp .bmp .svg, any case); 404: the file cannot be read.
LocalFile load_local_file(std::string_view url_path);

}  // namespace quenlo::bridge
