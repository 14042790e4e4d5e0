// Finding the application directory on small temporary trees, and resolving paths inside it.
#include "host/app_dir.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quenlo::host {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A text of its own, so that reading it back proves the search wrote the file through the hook and
// the test did not.
constexpr const char* kDefaultMarker = R"({"model_path":"","written":"default"})";

// Each test lays folders and files around an executable two levels down in a temporary tree. The
// search writes its default configuration through a hook that notes the path, so a test can tell a
// file that was created from one that was only found.
class AppDirSearch : public ::testing::Test {
 protected:
  // <tmp>/A/bin/quenlo is the executable in every case.
  AppDirSources sources() {
    AppDirSources s;
    s.executable = tree_ / "A" / "bin" / "quenlo";
    s.user_config_dir = tree_ / "home" / ".config";
    // The hook holds a pointer to the fixture, so the sources must not be used after the test has
    // ended.
    s.write_default_config = [this](const fs::path& file) {
      written_.push_back(file);
      write_file(file, kDefaultMarker);
      return Status{};
    };
    fs::create_directories(tree_ / "A" / "bin");
    return s;
  }

  TempDir tree_;
  std::vector<fs::path> written_;
};

TEST_F(AppDirSearch, ModelsFolderAboveTheExecutableWinsAndGetsADefaultConfig) {
  fs::create_directories(tree_ / "A" / "models");
  EXPECT_EQ(find_app_dir(sources()), tree_ / "A");
  EXPECT_EQ(read_file(tree_ / "A" / "config.json"), kDefaultMarker);
}

TEST_F(AppDirSearch, GeneratedDefaultNextToRuntimeIsPassedOver) {
  auto s = sources();
  fs::create_directories(tree_ / "A" / "runtime");
  // An empty model_path with runtime/ one level up marks this file as generated, so the search
  // goes on to A, whose configuration names a model.
  write_file(tree_ / "A" / "bin" / "config.json", R"({"model_path": ""})");
  write_file(tree_ / "A" / "config.json", R"({"model_path": "models/x.gguf"})");
  testing::LogCapture logs;
  EXPECT_EQ(find_app_dir(s), tree_ / "A");
  EXPECT_TRUE(logs.find("[appDir] 跳过自动生成的默认配置"));
}

TEST_F(AppDirSearch, ConfigThatIsNotJsonStillMarksTheFolder) {
  auto s = sources();
  // Text that cannot be parsed cannot be recognised as a generated default, so it counts as the
  // user's, and nothing is written over it.
  write_file(tree_ / "A" / "bin" / "config.json", "this is not json");
  EXPECT_EQ(find_app_dir(s), tree_ / "A" / "bin");
  EXPECT_TRUE(written_.empty());
}

TEST_F(AppDirSearch, ConfigWrappedInAJsonStringIsReadThroughTheString) {
  auto s = sources();
  fs::create_directories(tree_ / "A" / "models");
  // Wrapped generated default beside models/: passed over like the plain form.
  write_file(tree_ / "A" / "bin" / "config.json", R"("{\"model_path\":\"\"}")");
  fs::create_directories(tree_ / "home" / ".config" / "quenlo");
  // A has models/ but no config.json. A real configuration in the user's folder wins over such a
  // folder, although models/ alone is enough when no configuration is found anywhere.
  write_file(tree_ / "home" / ".config" / "quenlo" / "config.json", R"({"port": 9000})");
  EXPECT_EQ(find_app_dir(s), tree_ / "home" / ".config" / "quenlo");
}

TEST_F(AppDirSearch, SecondPassNeverReplacesAConfigTheFirstPassLookedPast) {
  auto s = sources();
  fs::create_directories(tree_ / "models");
  fs::create_directories(tree_ / "A" / "models");
  const std::string users_own = R"({"model_path": "", "port": 9000})";
  // The first pass skips this file, and the second then picks A for its models/ folder. Writing
  // the default there without checking would lose the user's port.
  write_file(tree_ / "A" / "config.json", users_own);  // looks generated: models/ above it
  EXPECT_EQ(find_app_dir(s), tree_ / "A");
  EXPECT_EQ(read_file(tree_ / "A" / "config.json"), users_own);
  EXPECT_TRUE(written_.empty());
}

// A folder above the program's that others may write to is not the program's: its config.json
// and models/ could be anyone's, as under /tmp.
TEST_F(AppDirSearch, AFolderAboveThatOthersMayWriteToIsPassedOver) {
  auto s = sources();
  write_file(tree_ / "A" / "config.json", R"({"model_path": "models/theirs.gguf"})");
  fs::create_directories(tree_ / "A" / "models");
  for (const auto mode : {fs::perms::group_write, fs::perms::others_write}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Each permission is tried by itself and taken back before the next, so either one alone must
    // rule the folder out, even though its configuration names a model.
    fs::permissions(tree_ / "A", mode, fs::perm_options::add);
    EXPECT_EQ(find_app_dir(s), tree_ / "A" / "bin");
    fs::permissions(tree_ / "A", mode, fs::perm_options::remove);
  }
  EXPECT_EQ(find_app_dir(s), tree_ / "A") << "the user's own folder above still counts";
}

TEST_F(AppDirSearch, NothingFoundFallsBackToTheExecutableFolder) {
  EXPECT_EQ(find_app_dir(sources()), tree_ / "A" / "bin");
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0], tree_ / "A" / "bin" / "config.json");
}

TEST(AppDirSearchWithoutExecutable, UsesTheCurrentFolder) {
  // With no executable, user folder or hook to go by, the search still has to return a usable
  // path.
  EXPECT_EQ(find_app_dir(AppDirSources{}), fs::path("."));
}

TEST(ResolvePath, RelativePathsStayInsideTheBase) {
  const fs::path base = "/opt/quenlo";
  struct Case { const char* in; const char* want; bool warns; };
  // A relative path that climbs out of the base keeps only its last name. In
  // "models/../../etc/passwd" the first ".." cancels "models" and the second leaves the base, so
  // the result is the base plus "passwd", without "etc". An absolute path is only tidied: it may
  // lie outside the base and gives no warning.
  for (const auto& [in, want, warns] : std::initializer_list<Case>{
           {"models/a.gguf", "/opt/quenlo/models/a.gguf", false},
           {"./runtime//llama-server", "/opt/quenlo/runtime/llama-server", false},
           {"../../x.gguf", "/opt/quenlo/x.gguf", true},
           {"models/../../etc/passwd", "/opt/quenlo/passwd", true},
           {"..", "/opt/quenlo", true},
           {"", "/opt/quenlo", false},
           {"/data/models/../m.gguf", "/data/m.gguf", false}}) {
    testing::LogCapture logs;
    EXPECT_EQ(resolve_path(base, in), fs::path(want)) << in;
    EXPECT_EQ(logs.find("[resolvePath] path traversal detected").has_value(), warns) << in;
  }
}

}  // namespace
}  // namespace quenlo::host
