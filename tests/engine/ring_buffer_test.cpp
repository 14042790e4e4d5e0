/*
 * Checks how RingBuffer splits written bytes into lines, how many it keeps, and how it hands data
 * to its two observers. One Write stores the lines, passes the raw bytes to the tee writer and
 * reports each line to the change callback, while String joins the kept lines with newlines. The
 * last test uses two latches to stop a write halfway and read the buffer from another thread.
 */
#include "engine/ring_buffer.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <vector>

namespace quenlo::engine {
namespace {

TEST(RingBuffer, SplitsEachWriteIntoNonEmptyLines) {
  const struct {
    std::vector<std::string> writes;
    std::string kept;
  } cases[] = {
      {{"a\r\nb\n\n"}, "a\r\nb"},          // carriage returns stay part of their line
      {{"\n\n\n"}, ""},
      {{"one\n\ntwo"}, "one\ntwo"},
      {{"hal", "f line\n"}, "hal\nf line"},  // each write is split on its own
  };
  for (const auto& c : cases) {
    RingBuffer buffer;
    for (const auto& write : c.writes) {
      auto written = buffer.Write(write);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, write.size());
    }
    EXPECT_EQ(buffer.String(), c.kept);
  }
}

TEST(RingBuffer, KeepsOnlyTheNewestLines) {
  RingBuffer buffer;
  std::string text;
  for (int i = 1; i <= 501; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(buffer.Write(text).has_value());
  const std::string kept = buffer.String();
  EXPECT_TRUE(kept.starts_with("line 2\n"));
  EXPECT_TRUE(kept.ends_with("\nline 501"));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 499);
}

TEST(RingBuffer, ReportsEachLineAndPassesTheBytesOn) {
  RingBuffer buffer(2);
  std::vector<std::string> seen;
  std::string passed;
  buffer.SetOnChange([&](const std::string& line) { seen.push_back(line); });
  buffer.TeeWriter([&](std::string_view bytes) -> Result<std::size_t> {
    passed += bytes;
    return 1;  // the pass-through writer's own result is what Write gives
  });
  auto written = buffer.Write("x\ny\nz\n");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(passed, "x\ny\nz\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(buffer.String(), "y\nz");
}

// The pass-through writer (standard error) and the line callback may block; the kept lines stay
// readable meanwhile, and the callback may read them itself.
TEST(RingBuffer, NeitherTheWriterNorTheCallbackHoldsTheBufferLocked) {
  RingBuffer buffer;
  std::latch writing(1), release(1);
  std::string seenByCallback;
  // Were the callback run with the buffer locked, this call to String would wait on its own
  // caller.
  buffer.SetOnChange([&](const std::string&) { seenByCallback = buffer.String(); });
  buffer.TeeWriter([&](std::string_view bytes) -> Result<std::size_t> {
    writing.count_down();
    release.wait();
    return bytes.size();
  });
  auto written = std::async(std::launch::async, [&] { return buffer.Write("first line\n"); });
  writing.wait();

  auto read = std::async(std::launch::async, [&] { return buffer.String(); });
  const bool readWhileWriting = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The latch opens before the checks, so a failed read cannot leave the writer blocked and
  // written.get() waiting for good.
  release.count_down();
  EXPECT_TRUE(readWhileWriting) << "a blocked writer held the buffer";
  // The writer was still blocked when this read finished, so the line must be stored before the
  // bytes are passed on.
  EXPECT_EQ(read.get(), "first line");
  EXPECT_TRUE(written.get().has_value());
  EXPECT_EQ(seenByCallback, "first line");
}

}  // namespace
}  // namespace quenlo::engine
