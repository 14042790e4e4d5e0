// The application folder on a small filesystem that fills up, then turns read-only: every
// operation must fail with a clear error, nothing stored may be damaged, and the program must
// work again once space (or write access) returns, without a restart.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "reliability_checks.h"
#include "support/base64.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSize = "size=24m";

bool modelReady(const std::vector<Json>& statuses) {
  return std::ranges::any_of(statuses, [](const Json& s) { return s.value("model_ready", false); });
}

// A tmpfs of a fixed size holding a copy of an application folder; unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& from) : path_(from.string() + "-disk") {
    fs::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, kSize) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    fs::copy(from, path_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  const std::string& error() const { return error_; }

  // Takes every free byte.
  void fill() const {
    std::ofstream filler(path_ / "filler", std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  void free() const { fs::remove(path_ / "filler"); }
  bool setReadOnly(bool readOnly) const {
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount("tmpfs", path_.c_str(), "tmpfs", flags, kSize) == 0;
  }

 private:
  fs::path path_;
  std::string error_;
};

class StorageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
    disk = std::make_unique<SmallDisk>(folder.path());
    if (!disk->error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->error();
  }

  // One whole answer; the last stream event's type and text.
  std::pair<std::string, std::string> answer(const Program& program, const std::string& text) const {
    const size_t before = program.events().waitFor("chat:stream", [](auto&) { return true; }, 0s).size();
    program.call("SendMessage", {{{"conversation_id", ""}, {"content", text}, {"search_mode", "off"}}});
    auto events = program.events().waitFor(
        "chat:stream",
        [&](const std::vector<Json>& all) {
          return all.size() > before && (all.back()["type"] == "done" || all.back()["type"] == "error");
        },
        60s);
    if (events.size() <= before) return {"", ""};
    const auto& last = events.back();
    return {last["type"], last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump()};
  }
  // The errors of the operations that write: none may claim success.
  void expectWritesFail(const Program& program, const std::string& why) const {
    SCOPED_TRACE(why);
    auto [type, text] = answer(program, "store this please");
    EXPECT_EQ(type, "error") << text;
    EXPECT_FALSE(text.empty());
    auto config = program.call("GetConfig")["result"];
    config["temperature"] = 1.7;
    const auto saved = program.call("UpdateConfig", {config});
    EXPECT_TRUE(saved.contains("error")) << saved.dump();
    const auto uploaded = program.call("UploadDocument", {"default", "notes.txt", quenlo::testing::base64("rivers and lakes\n"), "text/plain"});
    EXPECT_TRUE(uploaded.contains("error")) << uploaded.dump();
    EXPECT_EQ(configurationProblem(disk->path() / "config.json"), "");
    EXPECT_NE(Json::parse(fileBytes(disk->path() / "config.json"))["temperature"], 1.7);
  }
  void expectWritesWork(const Program& program, const std::string& why) const {
    SCOPED_TRACE(why);
    EXPECT_EQ(answer(program, "are you working again?").first, "done");
    auto config = program.call("GetConfig")["result"];
    config["temperature"] = 0.9;
    EXPECT_TRUE(program.call("UpdateConfig", {config}).contains("result"));
    EXPECT_TRUE(program.call("UploadDocument", {"default", "back.txt", quenlo::testing::base64("mountains and valleys\n"), "text/plain"}).contains("result"));
  }

  // The program on the small disk, ready, with one whole answer stored.
  std::unique_ptr<Program> start() const {
    auto program = std::make_unique<Program>(disk->path(), std::map<std::string, std::string>{{"STAND_IN_PIECE_MS", "1"}});
    EXPECT_TRUE(program->waitUntilReady(60s)) << program->output();
    EXPECT_TRUE(modelReady(program->events().waitFor("server:status", modelReady, 60s))) << program->output();
    EXPECT_EQ(answer(*program, "remember me").first, "done");
    return program;
  }

  AppFolder folder;
  std::unique_ptr<SmallDisk> disk;
};

TEST_F(StorageFaultTest, AFullDiskFailsClearlyLosesNothingAndRecovers) {
  auto program = start();
  ASSERT_FALSE(HasFatalFailure());
  const auto before = storedMessages(*program);

  disk->fill();
  expectWritesFail(*program, "full disk");
  EXPECT_EQ(storedMessages(*program), before) << "stored history changed on a full disk";
  disk->free();
  expectWritesWork(*program, "space returned");
  const auto afterRecovery = storedMessages(*program);

  program->signal(SIGTERM);
  EXPECT_EQ(program->waitForExit(30s), 0);
  EXPECT_EQ(databaseIntegrity(disk->path() / "data" / "quenlo.db"), "ok");
  auto again = start();
  ASSERT_FALSE(HasFatalFailure());
  const auto restarted = storedMessages(*again);
  for (const auto& [id, text] : afterRecovery) EXPECT_TRUE(restarted.contains(id)) << "lost: " << text;
}

// A folder that cannot be written (a locked medium, a remount after a disk error) stops the
// start with the reason, and leaves the history as it was for the next start.
TEST_F(StorageFaultTest, AReadOnlyDiskFailsClearlyAndLosesNothing) {
  std::map<std::string, std::string> stored;
  {
    auto program = start();
    ASSERT_FALSE(HasFatalFailure());
    stored = storedMessages(*program);
  }
  ASSERT_TRUE(disk->setReadOnly(true));
  {
    Program program(disk->path(), {{"STAND_IN_PIECE_MS", "1"}});
    EXPECT_EQ(program.waitForExit(30s), 1);
    EXPECT_THAT(program.output(), ::testing::HasSubstr("数据目录不可写"));
    EXPECT_THAT(program.output(), ::testing::HasSubstr("Read-only file system"));
  }
  ASSERT_TRUE(disk->setReadOnly(false));
  auto program = start();
  ASSERT_FALSE(HasFatalFailure());
  const auto restarted = storedMessages(*program);
  for (const auto& [id, text] : stored) EXPECT_EQ(restarted.contains(id) ? restarted.at(id) : "", text);
  expectWritesWork(*program, "write access returned");
}

}  // namespace
}  // namespace quenlo::app::testing
