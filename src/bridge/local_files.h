// Serves the user's own image files (chat background, avatars) to the page. The page asks for
// "/local-file/" followed by the URL-encoded absolute path; only image files the program allows
// (the ones the user picked) are served, judged by their real path, and never through a path
// that climbs with ".." or holds a control character.
#pragma once

#include <filesystem>
#include <functional>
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

// Whether the file at this real (symlink-free, absolute) path may be served.
using LocalFileFilter = std::function<bool(const std::filesystem::path& real_path)>;

// `url_path` is the already decoded path; the "/local-file/" prefix is removed when present.
// 400: nothing left, or a control character (a decoded %00 among them) in it; 403: ".." after
// lexical cleaning, an image extension (.jpg .jpeg .png .gif .webp .bmp .svg, any case) missing
// on the path or on its real path, or a file `allowed` refuses (an empty filter refuses all);
// 404: the file does not exist or cannot be read.
LocalFile load_local_file(std::string_view url_path, const LocalFileFilter& allowed);

}  // namespace quenlo::bridge
