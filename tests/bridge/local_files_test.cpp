// Local image files: which paths are served, refused or missing, and with which type.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/local_files.h"
#include "support/temp_dir.h"

namespace quenlo::bridge {
namespace {

TEST(LocalFiles, ServesOnlyImagesByAPathThatDoesNotClimb) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  testing::write_file(dir / "pic.png", "png bytes");
  testing::write_file(dir / "Photo.JPEG", "jpeg bytes");
  testing::write_file(dir / "logo.svg", "<svg/>");
  testing::write_file(dir / "notes.txt", "text");
  // The dot is in the folder's name and the file has no extension. Taking everything after the
  // last dot of the whole path would misjudge it.
  testing::write_file(dir / "folder.d" / "noext", "bytes");
  // A folder named like an image passes the check of the extension but has no content to serve, so
  // it counts as missing.
  std::filesystem::create_directories(dir / "album.png");

  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body;
  };
  // root begins with a slash, so removing the prefix leaves an absolute path. "sub/./.." cancels
  // out, even though sub does not exist, and is served. "sub/../../pic.png" still climbs and is
  // refused. "a..b.png" is refused too, although its dots climb nowhere. notes.txt exists but is
  // no image, so it gets 403, not 404.
  const std::vector<Case> cases = {
      {"", 400, "", ""},
      {"/local-file/", 400, "", ""},
      {"/local-file/" + root + "/pic.png", 200, "image/png", "png bytes"},
      {root + "/pic.png", 200, "image/png", "png bytes"},  // without the prefix: used whole
      {"/local-file/" + root + "//sub/./../pic.png", 200, "image/png", "png bytes"},
      {"/local-file/" + root + "/Photo.JPEG", 200, "image/jpeg", "jpeg bytes"},
      {"/local-file/" + root + "/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/local-file/../pic.png", 403, "", ""},
      {"/local-file/sub/../../pic.png", 403, "", ""},
      {"/local-file/" + root + "/a..b.png", 403, "", ""},
      {"/local-file/" + root + "/notes.txt", 403, "", ""},
      {"/local-file/" + root + "/folder.d/noext", 403, "", ""},
      {"/local-file/" + root + "/missing.png", 404, "", ""},
      {"/local-file/" + root + "/album.png", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LocalFile file = load_local_file(c.path);
    EXPECT_EQ(file.status, c.status);
    // A refused or missing file leaves both the type and the body empty.
    EXPECT_EQ(file.content_type, c.content_type);
    EXPECT_EQ(file.body, c.body);
  }
}

}  // namespace
}  // namespace quenlo::bridge
