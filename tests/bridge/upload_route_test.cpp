// Files streamed through POST /api/upload into the spool: what arrives is kept whole under a
// random id until a method takes it, and nothing is left behind by a refusal, a body past the
// limit or a page that gives up half-way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/upload_spool.h"
#include "bridge_fixture.h"
#include "support/temp_dir.h"

namespace quenlo::bridge {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int64_t kLimit = 1 << 20;

size_t files_in(const std::filesystem::path& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  return bytes;
}

class UploadRoute : public BridgeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(spool_.prepare());
    start({.uploads = &spool_});
  }

  httplib::Result upload(const std::string& body, const std::string& type = "application/octet-stream") {
    return window_client()->Post("/api/upload", body, type.c_str());
  }

  // Waits for the server to finish with a request whose client went away.
  bool spool_empties() const {
    for (int i = 0; i < 500 && files_in(spool_.folder()) != 0; ++i) std::this_thread::sleep_for(10ms);
    return files_in(spool_.folder()) == 0;
  }

  quenlo::testing::TempDir dir_;
  UploadSpool spool_{dir_ / "uploads", kLimit};
};

TEST_F(UploadRoute, KeepsTheBytesUntilAMethodTakesThem) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{300'000}, size_t(kLimit)}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    auto response = upload(bytes);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
    const auto result = ordered_json::parse(response->body).at("result");
    const std::string id = result.at("upload_id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(result.at("size"), size);

    auto taken = spool_.take(id);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->size(), static_cast<int64_t>(size));
    EXPECT_EQ(quenlo::testing::read_file(taken->path()), bytes);
    EXPECT_TRUE(spool_.take(id).error().is(kUploadNotFound));  // taken once only
  }
  EXPECT_EQ(files_in(spool_.folder()), 0u);  // each went with its taker
}

TEST_F(UploadRoute, RefusalsLeaveNothingBehind) {
  const struct {
    const char* label;
    std::function<httplib::Result()> send;
    int status;
    std::string error;  // empty: any text
  } cases[] = {
      {"over the limit by its length", [&] { return upload(pattern(kLimit + 1)); }, 413, "文件大小超过限制（最大 1 MB）"},
      {"over the limit in chunks",
       [&] {
         // No length: the limit is found while reading.
         return window_client()->Post(
             "/api/upload",
             [](size_t offset, httplib::DataSink& sink) {
               const std::string piece(64 * 1024, 'x');
               if (offset < static_cast<size_t>(2 * kLimit)) return sink.write(piece.data(), piece.size());
               sink.done();
               return true;
             },
             "application/octet-stream");
       },
       413, "文件大小超过限制（最大 1 MB）"},
      {"a form post", [&] { return upload("a=b", "application/x-www-form-urlencoded"); }, 415, ""},
      {"without the session",
       [&] { return stranger_client()->Post("/api/upload", "abc", "application/octet-stream"); }, 401, ""},
      {"from a foreign page",
       [&] {
         return window_client()->Post("/api/upload", {{"Origin", "http://evil.example"}}, "abc",
                                       "application/octet-stream");
       },
       403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = c.send();
    if (response) {
      EXPECT_EQ(response->status, c.status);
      if (!c.error.empty()) {
        EXPECT_EQ(ordered_json::parse(response->body).at("error"), c.error);
      }
    } else {
      // The server may close before a chunked body is all sent; the refusal is what matters.
      EXPECT_EQ(c.status, 413) << httplib::to_string(response.error());
    }
    EXPECT_TRUE(spool_empties());
  }
}

TEST_F(UploadRoute, APageThatGivesUpHalfWayLeavesNoFile) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "POST /api/upload HTTP/1.1\r\nHost: " + host() +
                           "\r\nCookie: " + cookieName() + "=" + secret_ +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: 500000\r\n\r\n";
  const std::string part = head + pattern(200'000);
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // The file exists while the body arrives...
  for (int i = 0; i < 500 && files_in(spool_.folder()) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(files_in(spool_.folder()), 1u);
  ::close(fd);
  // ...and goes with the connection.
  EXPECT_TRUE(spool_empties());
}

TEST(UploadSpool, OnlyItsOwnUploadsCanBeTakenAndNoneOutlivesIt) {
  quenlo::testing::TempDir dir;
  const auto folder = dir / "uploads";
  quenlo::testing::write_file(folder / "0123456789abcdef0123456789abcdef", "left by a crash");
  quenlo::testing::write_file(dir / "secret.txt", "not an upload");
  {
    UploadSpool spool(folder, kLimit);
    ASSERT_TRUE(spool.prepare());
    EXPECT_EQ(files_in(folder), 0u);  // what an earlier run left is gone

    for (const char* stranger : {"0123456789abcdef0123456789abcdef", "../secret.txt", "", "x"}) {
      EXPECT_TRUE(spool.take(stranger).error().is(kUploadNotFound)) << stranger;
    }
    auto writer = spool.create();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("abc", 3));
    EXPECT_FALSE(writer->write(pattern(kLimit).data(), kLimit));  // past the limit
    EXPECT_TRUE(writer->overLimit());
    auto dropped = spool.create();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("x", 1));
    auto kept = spool.create();
    ASSERT_TRUE(kept && kept->write("kept", 4));
    auto kept_id = kept->finish();
    ASSERT_TRUE(kept_id);
    auto discarded = spool.create();
    auto discarded_id = discarded->finish();
    ASSERT_TRUE(discarded_id);
    EXPECT_TRUE(spool.discard(*discarded_id));
    EXPECT_FALSE(spool.discard(*discarded_id));
    EXPECT_EQ(files_in(folder), 3u);  // two being written, one kept
  }
  EXPECT_EQ(files_in(folder), 0u);  // unfinished and untaken uploads end with the spool
  EXPECT_EQ(quenlo::testing::read_file(dir / "secret.txt"), "not an upload");
}

// Uploads nobody takes cannot fill the disk: all of them together have a limit, told apart from
// the limit of one file, and one left waiting too long is removed when the next one starts.
// An upload of `bytes`, written and finished: its id.
std::string finishedUpload(UploadSpool& spool, std::string_view bytes) {
  auto writer = spool.create();
  EXPECT_TRUE(writer && writer->write(bytes.data(), bytes.size()));
  auto id = writer ? writer->finish() : Result<std::string>(fail("no writer"));
  EXPECT_TRUE(id);
  return id ? *id : std::string();
}

TEST(UploadSpool, UntakenUploadsAreLimitedTogetherAndExpire) {
  quenlo::testing::TempDir dir;
  UploadSpool spool(dir / "uploads", 10, {.totalBytes = 15, .untakenLifetime = 1h});
  ASSERT_TRUE(spool.prepare());
  const std::string firstID = finishedUpload(spool, "0123456789");
  auto second = spool.create();
  ASSERT_TRUE(second && second->write("01234", 5));
  EXPECT_FALSE(second->write("5", 1));
  EXPECT_TRUE(second->spoolFull());
  EXPECT_FALSE(second->overLimit());
  // The first taken, the room is there again.
  ASSERT_TRUE(spool.take(firstID));
  auto third = spool.create();
  ASSERT_TRUE(third && third->write("0123456789", 10));

  UploadSpool shortLived(dir / "short", 10, {.totalBytes = 15, .untakenLifetime = 0ms});
  ASSERT_TRUE(shortLived.prepare());
  const std::string waitingID = finishedUpload(shortLived, "abc");
  auto next = shortLived.create();
  ASSERT_TRUE(next);
  EXPECT_TRUE(shortLived.take(waitingID).error().is(kUploadNotFound));
  EXPECT_EQ(files_in(dir / "short"), 1u) << "only the new upload's file is left";
}

}  // namespace
}  // namespace quenlo::bridge
