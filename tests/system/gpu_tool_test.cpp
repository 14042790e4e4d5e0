// The real nvidia-smi runner, driven with small shell scripts standing in for the tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"
#include "system/gpu_tool.h"

namespace quenlo::system {
namespace {

using testing::TempDir;

std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Sets PATH for one test and puts the old value back.
class SearchPath {
 public:
  explicit SearchPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~SearchPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

TEST(NvidiaSmiTest, PassesArgumentsAndReturnsStandardOutputOnly) {
  TempDir dir;
  NvidiaSmi tool(script(dir, "tool", R"(printf '%s\n' "$@"; echo noise >&2)"));
  EXPECT_TRUE(tool.present());
  auto output = tool.run({"--query-gpu=memory.total", "two words"});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, "--query-gpu=memory.total\ntwo words\n");
}

TEST(NvidiaSmiTest, ReportsFailures) {
  TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string name;
    std::filesystem::path tool;
    bool present;
    std::string error;
  } cases[] = {
      {"exit status", script(dir, "fails", "echo partial; exit 3"), true, "exit status 3"},
      {"killed", script(dir, "killed", "kill -9 $$"), true, "signal: 9"},
      {"missing", dir / "absent", false, (dir / "absent").string() + " not found"},
      {"not executable", dir / "not-executable", false,
       (dir / "not-executable").string() + " not found"},
  };
  for (const auto& c : cases) {
    NvidiaSmi tool(c.tool);
    EXPECT_EQ(tool.present(), c.present) << c.name;
    auto output = tool.run({});
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error().message(), c.error) << c.name;
  }
}

TEST(NvidiaSmiTest, FindsTheToolOnTheSearchPath) {
  TempDir empty, installed;
  script(installed, "nvidia-smi", "echo 12288");
  {
    SearchPath path(empty.path().string() + ":" + installed.path().string());
    NvidiaSmi tool;
    EXPECT_TRUE(tool.present());
    EXPECT_EQ(tool.run({}).value_or("failed"), "12288\n");
  }
  {
    SearchPath path(empty.path().string());
    NvidiaSmi tool;
    EXPECT_FALSE(tool.present());
    auto output = tool.run({});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "nvidia-smi not found");
  }
}

}  // namespace
}  // namespace quenlo::system
