// GET of the page's own files and of the user's image files.
#include "bridge/local_files.h"
#include "bridge/routes.h"

namespace quenlo::bridge {

void serve_local_file(const LocalFileFilter& allowed, const httplib::Request& request, httplib::Response& response) {
  // request.path is already URL-decoded by the server.
  LocalFile file = load_local_file(request.path, allowed);
  response.status = file.status;
  response.set_header("Content-Security-Policy", std::string(kLocalFileContentPolicy));
  if (file.status == 200) response.set_content(std::move(file.body), file.content_type);
}

void serve_page_file(const PageAssets& page, const httplib::Request& request,
                     httplib::Response& response) {
  // The API's paths are never page routes, so a wrong one is a plain 404.
  auto asset = request.path.starts_with("/api/") ? std::nullopt : page.find(request.path);
  if (!asset) {
    response.status = 404;
    return;
  }
  response.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->content_type));
}

}  // namespace quenlo::bridge
