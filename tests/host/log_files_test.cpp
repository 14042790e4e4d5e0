/*
 * Checks that clean_old_logs goes by the date in the file name and touches only regular files
 * named in the quenlo-<date>.log pattern.
 */
#include "host/log_files.h"

#include <gtest/gtest.h>

#include "common/time_text.h"
#include "support/temp_dir.h"

namespace quenlo::host {
namespace {
namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

TEST(LogFiles, OnlyDatedLogsOlderThanSevenDaysAreRemoved) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  // The captured now also goes to clean_old_logs, so names and cut-off agree even if midnight
  // passes during the test.
  auto name = [&](int days_ago) {
    return "quenlo-" + format_local_date(now - std::chrono::days(days_ago)) + ".log";
  };
  // Eight and six days lie a day on either side of the limit. All files are freshly written, so
  // only the date in the name can make one old.
  for (const std::string& file : {name(8), name(6), name(0), std::string("quenlo-latest.log"),
                                 std::string("other-2000-01-01.log"), std::string("quenlo-2000-01-01.txt")}) {
    write_file(dir / file, "x");
  }
  fs::create_directories(dir / "quenlo-2000-01-01.log");  // a folder is never removed

  clean_old_logs(dir.path(), now);

  EXPECT_FALSE(fs::exists(dir / name(8)));
  for (const std::string& kept : {name(6), name(0), std::string("quenlo-latest.log"),
                                 std::string("other-2000-01-01.log"), std::string("quenlo-2000-01-01.txt"),
                                 std::string("quenlo-2000-01-01.log")}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
}

}  // namespace
}  // namespace quenlo::host
