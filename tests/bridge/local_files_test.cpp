// Local image files: which paths are served, refused or missing, and with which type.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/local_files.h"
#include "support/temp_dir.h"

namespace quenlo::bridge {
namespace {

TEST(LocalFiles, ServesOnlyAllowedImagesByAPathThatDoesNotClimbOrHideItsEnd) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  const std::string root = dir.path().string();
  testing::write_file(elsewhere / "other.png", "other bytes");
  testing::write_file(dir / "refused.png", "refused bytes");
  // The program's filter: images of this folder but one.
  const std::filesystem::path shown = std::filesystem::canonical(dir.path());
  const LocalFileFilter allowed = [&](const std::filesystem::path& real) {
    return real.parent_path() == shown && real.filename() != "refused.png";
  };
  testing::write_file(dir / "pic.png", "png bytes");
  testing::write_file(dir / "Photo.JPEG", "jpeg bytes");
  testing::write_file(dir / "logo.svg", "<svg/>");
  testing::write_file(dir / "notes.txt", "text");
  testing::write_file(dir / "folder.d" / "noext", "bytes");
  std::filesystem::create_directories(dir / "album.png");
  // Links named like images: to a text file of the folder, and to an image outside it.
  std::filesystem::create_symlink(dir / "notes.txt", dir / "notes-link.png");
  std::filesystem::create_symlink(elsewhere / "other.png", dir / "other-link.png");
  std::filesystem::create_symlink(dir / "pic.png", dir / "pic-link.png");

  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body;
  };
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
      // A decoded %00 or another control character would end or bend the path the system reads.
      {"/local-file/" + root + "/notes.txt" + std::string(1, '\0') + ".png", 400, "", ""},
      {"/local-file/" + root + "/pic\n.png", 400, "", ""},
      {"/local-file/" + root + "/pic\x7f.png", 400, "", ""},
      {"/local-file/" + root + "/notes-link.png", 403, "", ""},
      {"/local-file/" + root + "/other-link.png", 403, "", ""},
      {"/local-file/" + (elsewhere / "other.png").string(), 403, "", ""},
      {"/local-file/" + root + "/refused.png", 403, "", ""},
      {"/local-file/" + root + "/pic-link.png", 200, "image/png", "png bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LocalFile file = load_local_file(c.path, allowed);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(file.content_type, c.content_type);
    EXPECT_EQ(file.body, c.body);
  }
  // Without a filter nothing is served.
  EXPECT_EQ(load_local_file(root + "/pic.png", nullptr).status, 403);
}

}  // namespace
}  // namespace quenlo::bridge
