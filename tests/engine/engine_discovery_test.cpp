// Finding the engine in fake homes: scripts named llama-server on a PATH and in build folders,
// some that work, some that are too old, hang or cannot run.
#include "engine/engine_discovery.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// working and notExecutable get the same script and differ in file mode alone; noRouter differs
// from working in its --help text, which lacks --models-preset.
enum class Build { working, noRouter, hanging, failing, notExecutable };

// A script that answers as an engine build of the given kind would.
void writeEngine(const fs::path& path, Build build, std::string_view version = "version: 7000 (test)") {
  fs::create_directories(path.parent_path());
  std::ofstream script(path);
  script << "#!/bin/sh\n";
  switch (build) {
    case Build::working:
    case Build::notExecutable:
      // The version goes to stderr and the help to stdout, so a check that reads one stream alone
      // would miss either the version or the preset option.
      script << "case \"$1\" in --version) echo '" << version << "' >&2;; "
             << "--help) echo '--models-preset PATH   presets for the router';; esac\n";
      break;
    case Build::noRouter:
      script << "case \"$1\" in --version) echo '" << version << "' >&2;; --help) echo '--model PATH';; esac\n";
      break;
    // exec puts sleep in the shell's place, so ending the started process ends the sleep too. The
    // 30 seconds are well past the 2-second time-out in search().
    case Build::hanging: script << "exec sleep 30\n"; break;
    case Build::failing: script << "echo 'error while loading shared libraries: libggml.so' >&2; exit 127\n"; break;
  }
  script.close();
  fs::permissions(path, build == Build::notExecutable ? fs::perms(0644) : fs::perms(0755));
}

class EngineDiscoveryTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  testing::TempDir root;
  const fs::path home = root / "home";
  const fs::path usrBin = root / "usr" / "bin";
  const fs::path localBin = root / "local" / "bin";

  EngineSearch search(fs::path configured = {}) const {
    // localBin comes before usrBin, so its engine wins when both work. The empty entry and the
    // relative one between them must yield no engine and must not stop the search before usrBin.
    return {.configured = std::move(configured),
            .pathVariable = localBin.string() + "::relative/bin:" + usrBin.string(),
            .home = home,
            .timeout = 2s};
  }
};

TEST_F(EngineDiscoveryTest, ChoosesTheFirstWorkingEngineInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<fs::path, Build>> builds;  // relative to the test's root
    std::string configured;                          // relative to the root; empty: none
    std::optional<fs::path> chosen;                  // relative to the root
    // Compared only when an engine is chosen; in rows with std::nullopt it just fills the place
    // before configuredProblem.
    EngineOrigin origin = EngineOrigin::setting;
    bool configuredProblem = false;
  };
  const fs::path checkout = fs::path("llama.cpp") / "build" / "bin" / "llama-server";
  const std::vector<Case> cases = {
      {"the setting wins over the PATH",
       {{"app/runtime/llama-server", Build::working}, {"usr/bin/llama-server", Build::working}},
       "app/runtime/llama-server", fs::path("app/runtime/llama-server"), EngineOrigin::setting, false},
      {"a missing setting falls back to the PATH",
       {{"usr/bin/llama-server", Build::working}},
       "app/runtime/llama-server", fs::path("usr/bin/llama-server"), EngineOrigin::path, true},
      {"PATH order: a build too old for router mode is passed over",
       {{"local/bin/llama-server", Build::noRouter}, {"usr/bin/llama-server", Build::working}},
       "", fs::path("usr/bin/llama-server"), EngineOrigin::path, false},
      {"a build that cannot start is passed over",
       {{"local/bin/llama-server", Build::failing}, {"usr/bin/llama-server", Build::working}},
       "", fs::path("usr/bin/llama-server"), EngineOrigin::path, false},
      {"a file without execute permission is passed over",
       {{"local/bin/llama-server", Build::notExecutable}, {"home" / checkout, Build::working}},
       "", fs::path("home") / checkout, EngineOrigin::build, false},
      {"a checkout one folder down in the home",
       {{fs::path("home/src") / checkout, Build::working}},
       "", fs::path("home/src") / checkout, EngineOrigin::build, false},
      {"a hanging build is given up after the time-out",
       {{"local/bin/llama-server", Build::hanging}},
       "", std::nullopt, EngineOrigin::setting, false},
      {"nothing anywhere", {}, "app/runtime/llama-server", std::nullopt, EngineOrigin::setting, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the folders are emptied here. search() is unaffected: home,
    // usrBin and localBin are only paths, and writeEngine makes the folders it needs.
    fs::remove_all(root.path());
    fs::create_directories(root.path());
    for (const auto& [path, build] : c.builds) writeEngine(root / path, build);
    // An empty setting has to stay empty: joined to the root it would name the root folder and
    // count as a setting that fails.
    const EngineChoice choice = ChooseEngine(search(c.configured.empty() ? fs::path() : root / c.configured));
    ASSERT_EQ(choice.engine.has_value(), c.chosen.has_value());
    if (c.chosen) {
      EXPECT_EQ(choice.engine->path, root / *c.chosen);
      EXPECT_EQ(choice.engine->origin, c.origin);
      EXPECT_EQ(choice.engine->version, "version: 7000 (test)");
    }
    EXPECT_EQ(!choice.configuredProblem.empty(), c.configuredProblem) << choice.configuredProblem;
  }
}

TEST_F(EngineDiscoveryTest, CheckSaysWhyAnEngineCannotServe) {
  writeEngine(usrBin / "old", Build::noRouter);
  writeEngine(usrBin / "plain", Build::notExecutable);
  struct Case {
    fs::path path;
    std::string expected;
  };
  // The expected texts are parts of the real messages: the file does not exist, and it is not an
  // executable file. usrBin does exist, and a folder commonly has its execute bit set, so testing
  // that bit alone would let it through.
  const std::vector<Case> cases = {
      {usrBin / "missing", "文件不存在"},
      {usrBin / "plain", "不是可执行文件"},
      {usrBin / "old", "router"},
      {usrBin, "文件不存在"},  // a folder is no engine
  };
  for (const Case& c : cases) {
    auto checked = CheckEngine(c.path, 2s);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_NE(checked.error().message().find(c.expected), std::string::npos) << checked.error().message();
    EXPECT_NE(checked.error().message().find(c.path.string()), std::string::npos) << checked.error().message();
  }
}

TEST_F(EngineDiscoveryTest, FindsEveryWorkingEngineOnce) {
  writeEngine(home / "llama.cpp/build/bin/llama-server", Build::working, "version: 7100 (home build)");
  fs::create_directories(localBin);
  // The same build is now reachable from the PATH and from the home. It is expected once, under
  // the link's path and with origin path, not a second time as a build in the home.
  fs::create_symlink(home / "llama.cpp/build/bin/llama-server", localBin / "llama-server");
  writeEngine(usrBin / "llama-server", Build::working, "version: 6000 (package)");
  // The setting names a file that was never written; it adds no entry and does not end the search.
  const auto found = FindEngines(search(root / "app/runtime/llama-server"));
  const std::vector<FoundEngine> expected = {
      {localBin / "llama-server", "version: 7100 (home build)", EngineOrigin::path},
      {usrBin / "llama-server", "version: 6000 (package)", EngineOrigin::path},
  };
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace quenlo::engine
