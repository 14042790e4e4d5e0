// What the desktop shell writes or hands to GTK without needing a screen.
#include <gtest/gtest.h>

#include <optional>

#include "common/file_io.h"
#include "desktop/app_icon.h"
#include "desktop/dialogs.h"
#include "desktop/environment.h"
#include "support/temp_dir.h"

namespace quenlo::desktop {
namespace {

std::optional<std::string> valueIn(char** environment, const char* name) {
  const char* value = g_environ_getenv(environment, name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The program's settings for its own libraries leave a value the user set alone (an empty one
// too), and none of them reaches the programs started for the user, while the user's values do.
TEST(EnvironmentSettings, KeepTheUsersValuesAndStayInTheProgram) {
  struct Case {
    const char* name;
    std::optional<std::string> users;
  };
  const std::vector<Case> cases{
      {"QUENLO_TEST_SETTING_UNSET", std::nullopt},
      {"QUENLO_TEST_SETTING_USERS", "theirs"},
      {"QUENLO_TEST_SETTING_EMPTY", ""},
  };
  std::vector<EnvironmentSetting> settings;
  for (const auto& [name, users] : cases) {
    if (users) {
      g_setenv(name, users->c_str(), TRUE);
    } else {
      g_unsetenv(name);
    }
    settings.push_back({name, "ours"});
  }

  const auto made = setUnlessSet(settings);
  EXPECT_EQ(made, std::vector<std::string>{"QUENLO_TEST_SETTING_UNSET"});
  GAppLaunchContext* launch = launchContextWithout(made);
  char** own = g_get_environ();
  char** started = g_app_launch_context_get_environment(launch);
  for (const auto& [name, users] : cases) {
    EXPECT_EQ(valueIn(own, name), users.value_or("ours")) << name;
    EXPECT_EQ(valueIn(started, name), users) << name;
  }
  EXPECT_EQ(valueIn(started, "PATH"), valueIn(own, "PATH"));
  g_strfreev(started);
  g_strfreev(own);
  g_object_unref(launch);
  for (const auto& c : cases) g_unsetenv(c.name);
}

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
