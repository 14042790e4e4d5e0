// Saving config.json: the exact text, the file mode, and replacement that never exposes or
// leaves behind a partly written file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/json_text.h"
#include "config/config.h"
#include "temp_folder.h"

namespace quenlo::config {
namespace {

// Gives each test a config.json path in the temporary folder; the file does not exist until a test
// writes or saves it.
class ConfigSave : public testing::TempFolder {
 protected:
  std::filesystem::path config_path() const { return path("config.json"); }
};

std::string file_text(const Config& config) { return json_text::write(ToJson(config), 2); }

// The mask drops the file-type bits, so a regular file compares equal to plain 0644. If stat
// fails, the failure is recorded and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST_F(ConfigSave, ReplacesTheWholeFileWithMode0644AndNothingElse) {
  // The old file is 100002 bytes, longer than the new one, so writing over it without truncation
  // would leave old bytes at the end. It is still a valid empty object after the spaces, so it has
  // no members for the save to carry over.
  std::string longer_old_file(100000, ' ');
  longer_old_file += "{}";
  write(config_path(), longer_old_file);
  ::chmod(config_path().c_str(), 0600);
  Config config;
  config.port = 9191;
  config.mlock = true;
  ASSERT_TRUE(Save(config_path(), config));
  EXPECT_EQ(read(config_path()), file_text(config));
  // The old file had mode 0600, so the mode is set by the save and not copied from the file it
  // replaces.
  EXPECT_EQ(mode_of(config_path()), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// A save before start-up has moved the web search keys into the database (or in a run without
// the data key, which never moves them) keeps them, as it keeps a newer version's members.
TEST_F(ConfigSave, KeepsWhatTheRecordHasNoPlaceForUnlessDropped) {
  // temperature has a place in the record, so the record's 0.7 must win over this 0.1; the other
  // two members have none and must be carried over.
  write(config_path(), R"({"temperature": 0.1, "future_member": {"a": 1},
                           "search_engines": {"tavily_api_key": "tv-key"}})");
  Config config;
  config.temperature = 0.7;
  ASSERT_TRUE(Save(config_path(), config));
  auto saved = LoadRaw(config_path());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["temperature"], 0.7);
  EXPECT_EQ((*saved)["future_member"], (nlohmann::ordered_json{{"a", 1}}));
  EXPECT_EQ((*saved)["search_engines"]["tavily_api_key"], "tv-key");
  // The text ends in a line break and a closing brace. Cutting those two characters leaves
  // everything up to the record's last member, after which the carried-over members follow.
  EXPECT_TRUE(read(config_path()).starts_with(file_text(config).substr(0, file_text(config).size() - 2)))
      << "the record's members come first, in their order";

  // The list names the members to drop, and only those: future_member survives this second save as
  // well.
  ASSERT_TRUE(Save(config_path(), config, {"search_engines"}));
  saved = LoadRaw(config_path());
  EXPECT_FALSE(saved->contains("search_engines"));
  EXPECT_TRUE(saved->contains("future_member"));
}

TEST_F(ConfigSave, AFailedSaveLeavesNoTemporaryFile) {
  // A folder in the file's place makes the final rename fail after the data was written.
  std::filesystem::create_directories(config_path() / "occupied");
  Status saved = Save(config_path(), DefaultConfig());
  ASSERT_FALSE(saved);
  // The prefix proves that the save got as far as the rename. A failure at an earlier step would
  // say nothing about cleaning up a temporary file that was already written.
  EXPECT_TRUE(saved.error().message().starts_with("rename ")) << saved.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(std::filesystem::is_directory(config_path()));
}

// A rename onto the link's own path would replace the link with a regular file and leave the real
// file stale, so the save has to work on the link's target.
TEST_F(ConfigSave, ASymbolicLinkIsFollowedAndKept) {
  std::filesystem::create_directory(path("real"));
  write(path("real") / "config.json", "{}");
  std::filesystem::create_symlink(path("real") / "config.json", config_path());
  ASSERT_TRUE(Save(config_path(), DefaultConfig()));
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(read(path("real") / "config.json"), file_text(DefaultConfig()));
}

TEST_F(ConfigSave, ReadersOnlyEverSeeACompleteFile) {
  Config big;
  // Half a megabyte makes a write long enough for the reader to catch it midway if the file were
  // written in place.
  big.system_prompt = std::string(512 * 1024, 'x');
  Config small;
  small.port = 1234;
  // The file must exist before the reading loop starts, or the first reads could find nothing and
  // count as partial.
  ASSERT_TRUE(Save(config_path(), small));

  std::atomic<bool> writing = true;
  std::thread writer([&] {
    // Even rounds save big and odd ones small, so the last round, 39, leaves small in place for
    // the final check.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(Save(config_path(), i % 2 ? small : big));
    writing = false;
  });
  int partial_reads = 0;
  while (writing) {
    std::string text = read(config_path());
    // Counts mismatches and checks the total after the join, so a broken save gives one failure
    // instead of one for each read.
    if (text != file_text(big) && text != file_text(small)) ++partial_reads;
  }
  writer.join();
  EXPECT_EQ(partial_reads, 0);
  EXPECT_EQ(read(config_path()), file_text(small));
}

TEST_F(ConfigSave, ConcurrentSavesEachLandWhole) {
  std::vector<Config> records(4);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].port = static_cast<Int>(2000 + i);
    // The prompts run from 64 KiB of "a" to 256 KiB of "d", so a mix of two saves, or a cut one,
    // matches none of the four records.
    records[i].system_prompt = std::string(64 * 1024 * (i + 1), 'a' + static_cast<char>(i));
  }
  std::vector<std::thread> savers;
  for (const Config& record : records) {
    // The capture by reference is sound because record refers to an element of records, which is
    // neither resized nor destroyed before the threads are joined.
    savers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(Save(config_path(), record));
    });
  }
  for (std::thread& saver : savers) saver.join();

  Result<LoadResult> loaded = Load(config_path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Which thread saves last is not fixed, so any of the four records will do, as long as it is
  // whole.
  EXPECT_NE(std::find(records.begin(), records.end(), loaded->config), records.end());
  EXPECT_EQ(read(config_path()), file_text(loaded->config));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace quenlo::config
