// What the desktop shell writes or hands to GTK without needing a screen.
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "desktop/app_icon.h"
#include "desktop/dialogs.h"
#include "support/temp_dir.h"

namespace quenlo::desktop {
namespace {

TEST(FileFilterPattern, MatchesExtensionsInAnyCase) {
  struct Case {
    std::string pattern, expected;
  };
  for (const auto& [pattern, expected] : std::vector<Case>{
           {"*.jpg", "*.[jJ][pP][gG]"},
           {"*.safetensors", "*.[sS][aA][fF][eE][tT][eE][nN][sS][oO][rR][sS]"},
           {"*.tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
           {"*.*", "*"},
       }) {
    EXPECT_EQ(caseInsensitivePattern(pattern), expected) << pattern;
  }
}

// The entry's Exec line survives program paths with spaces and the characters the entry
// format treats specially, and a second write with nothing moved leaves the file alone.
TEST(DesktopEntry, QuotesTheProgramPath) {
  quenlo::testing::TempDir dir;
  ASSERT_TRUE(writeDesktopEntry(dir.path(), R"(/opt/my apps/50%"q"$x\y/quenlo)", dir.path() / "icons" / "quenlo.png"));
  auto entry = readFile(dir.path() / "quenlo.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(R"(Exec="/opt/my apps/50%%\\"q\\"\\$x\\\\y/quenlo")" "\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("Icon=" + (dir.path() / "icons" / "quenlo.png").string() + "\n"), std::string::npos);

  auto written = std::filesystem::last_write_time(dir.path() / "quenlo.desktop");
  ASSERT_TRUE(writeDesktopEntry(dir.path(), R"(/opt/my apps/50%"q"$x\y/quenlo)", dir.path() / "icons" / "quenlo.png"));
  EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "quenlo.desktop"), written);
}

}  // namespace
}  // namespace quenlo::desktop
