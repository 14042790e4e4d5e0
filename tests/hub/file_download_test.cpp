// Downloads from a local hub: the API host lists and resolves, a second port serves the bytes
// (Range honoured) as the hub's file host does. Each case plays one fault: a connection cut
// mid-file, a wrong digest, a missing repository, a gated one, a full disk, a cancel.
#include "hub/file_download.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "support/local_hub.h"
#include "support/temp_dir.h"

namespace quenlo::hub {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::kHubCommit;
using quenlo::testing::kHubToken;
using quenlo::testing::LocalHub;
using namespace std::chrono_literals;

class FileDownloadTest : public ::testing::Test {
 protected:
  // The size and digest are copied from the hub at the moment of the call, so the request agrees
  // with what the hub lists unless a test changes one of them afterwards. The free space is a stub
  // that reports 1 << 40 bytes, one TiB, so the result does not hang on the disk of the machine
  // that runs the tests.
  FileDownload download(const LocalHub& from) const {
    return {.repository = "Qwen/Qwen3-0.6B-GGUF",
            .revision = kHubCommit,
            .file = {.path = "model-Q4_K_M.gguf", .size = static_cast<int64_t>(from.bytes.size()), .sha256 = from.listedDigest},
            .folder = dir / "models" / "Qwen__Qwen3-0.6B-GGUF",
            .freeBytes = [](const fs::path&) -> Result<int64_t> { return int64_t{1} << 40; }};
  }
  fs::path target() const { return dir / "models" / "Qwen__Qwen3-0.6B-GGUF" / "model-Q4_K_M.gguf"; }
  // The suffix is added to the whole name, giving model-Q4_K_M.gguf.part beside the target.
  // Replacing the extension instead would lose the .gguf.
  fs::path part() const { return fs::path(target().string() + ".part"); }

  // GoogleTest builds a new fixture for each test, so tests share no folder, but the rows of a
  // table inside one test do.
  quenlo::testing::TempDir dir;
};

TEST_F(FileDownloadTest, TheFileArrivesThroughTheRedirectVerifiedAndTheTokenStaysWithTheHub) {
  LocalHub hub;
  int64_t lastDone = 0;
  auto request = download(hub);
  // Only the last report is kept, to compare it with the full size. The callback holds a reference
  // to a local, which outlives the blocking call below.
  request.progress = [&](const DownloadProgress& progress) { lastDone = progress.done; };
  auto done = DownloadFile(Context::background(), hub.client(kHubToken), request);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, target());
  EXPECT_EQ(quenlo::testing::read_file(target()), hub.bytes);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(lastDone, static_cast<int64_t>(hub.bytes.size()));
  for (const auto& request : hub.api.requests()) EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kHubToken);
  // Without this check the loop below would pass on an empty list and prove nothing about the
  // token.
  ASSERT_FALSE(hub.files.requests().empty());
  for (const auto& request : hub.files.requests()) EXPECT_EQ(request.header("Authorization"), "") << "the file host got the token";
}

TEST_F(FileDownloadTest, ACutConnectionContinuesWhereItStopped) {
  LocalHub hub;
  hub.cutAfter = 100000;
  auto first = DownloadFile(Context::background(), hub.client(), download(hub));
  ASSERT_FALSE(first);
  EXPECT_FALSE(fs::exists(target())) << "nothing unverified is renamed into place";
  ASSERT_TRUE(fs::exists(part()));
  // Measured before the second attempt, because that attempt uses up the partial file and the
  // expected Range is built from this size.
  const auto kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, hub.bytes.size());

  auto second = DownloadFile(Context::background(), hub.client(), download(hub));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(quenlo::testing::read_file(target()), hub.bytes);
  // Byte offsets start at zero, so the number of bytes kept is also the offset of the first
  // missing one. With 65536 bytes kept, the header must be "bytes=65536-", open to the end of the
  // file.
  EXPECT_EQ(hub.files.requests().back().header("Range"), fmt::format("bytes={}-", kept));
}

TEST_F(FileDownloadTest, EachRefusalIsToldAndLeavesNothingInPlace) {
  // Each row bends either the hub or the request and names the error kind that must come back. The
  // last row offers 1 << 20 bytes, one MiB, which must count as too little for this file.
  const struct {
    const char* label;
    std::function<void(LocalHub&, FileDownload&)> fault;
    const ErrorKind* kind;
  } cases[] = {
      {"a wrong digest", [](LocalHub&, FileDownload& d) { d.file.sha256 = std::string(64, '0'); }, &kDigestMismatch},
      {"no such repository", [](LocalHub& h, FileDownload&) { h.missing = true; }, &kNotOnTheHub},
      {"a gated repository without the token", [](LocalHub& h, FileDownload&) { h.gated = true; }, &kGatedRepository},
      {"a disk too small",
       [](LocalHub&, FileDownload& d) { d.freeBytes = [](const fs::path&) -> Result<int64_t> { return int64_t{1} << 20; }; },
       &kDiskFull},
  };
  // Hub and request are new in each round but the folder is shared, so the checks that no target
  // and no partial file remain also guarantee the next row an empty start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalHub hub;
    auto request = download(hub);
    // The fault has to come after the request is built, since building it fills in the listed
    // digest and the ample disk that some rows replace.
    c.fault(hub, request);
    auto done = DownloadFile(Context::background(), hub.client(), request);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(*c.kind)) << done.error().message();
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(fs::exists(part()));
  }
  // The gated repository with its token.
  LocalHub gated;
  // The counterpart of the gated row above: the same repository with the token succeeds, so it is
  // the lack of the token that caused the refusal.
  gated.gated = true;
  EXPECT_TRUE(DownloadFile(Context::background(), gated.client(kHubToken), download(gated)));
}

TEST_F(FileDownloadTest, ACancelStopsASlowDownloadAtOnceAndKeepsWhatCame) {
  LocalHub hub;
  hub.slow = true;
  auto ctx = Context::background().with_cancel();
  // DownloadFile blocks this thread, so the cancel must come from another one. The 300 ms give
  // some bytes time to arrive, which the check for the partial file at the end relies on.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto done = DownloadFile(ctx, hub.client(), download(hub));
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(done);
  // The bound includes the 300 ms before the cancel and leaves wide room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(fs::exists(part())) << "what came is kept for the next try";
}

TEST(HubClient, ReadsTheSearchAndTheFilesAsTheHubListsThem) {
  LocalHub hub;
  auto found = hub.client().SearchModels(Context::background(), "qwen 0.6b", 20);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "Qwen/Qwen3-0.6B-GGUF");
  EXPECT_EQ((*found)[0].downloads, 1200);
  EXPECT_FALSE((*found)[0].gated);
  EXPECT_TRUE((*found)[1].gated);
  // A find result of 0 means the path begins with this text; what follows the question mark is not
  // compared.
  EXPECT_EQ(hub.api.requests().back().path.find("/api/models?"), 0u);

  auto files = hub.client().ListFiles(Context::background(), "Qwen/Qwen3-0.6B-GGUF", "main");
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u) << "folders are not files";
  EXPECT_EQ((*files)[0].path, "model-Q4_K_M.gguf");
  EXPECT_EQ((*files)[0].size, static_cast<int64_t>(hub.bytes.size())) << "the large file's own size";
  EXPECT_EQ((*files)[0].sha256, hub.listedDigest);
  // A file listed without a digest gives an empty string, not an error.
  EXPECT_EQ((*files)[1].sha256, "");

  auto resolved = hub.client().Resolve(Context::background(), "Qwen/Qwen3-0.6B-GGUF", "main", "model-Q4_K_M.gguf");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->commit, kHubCommit);
  // The bytes come from the hub's second port, which counts as another host.
  EXPECT_FALSE(resolved->sameHost);
}

TEST(HubClient, ATreeInPagesIsReadToItsEndButNeverFromAnotherHost) {
  LocalHub hub;
  hub.add("second-Q8_0.gguf", "x");
  hub.add("third-Q8_0.gguf", "y");
  // With the two added files the listing holds four, so at two entries a page it cannot fit in one
  // answer.
  hub.pageSize = 2;
  auto files = hub.client(kHubToken).ListFiles(Context::background(), "Qwen/Qwen3-0.6B-GGUF", "main");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 4u) << "every page";
  EXPECT_EQ(files->back().path, "third-Q8_0.gguf");

  // From here the link to the next page points at the file host. The listing must fail as a whole
  // instead of returning the first page, and the file host must not see even one request.
  hub.nextPageHost = hub.files.url();
  auto elsewhere = hub.client(kHubToken).ListFiles(Context::background(), "Qwen/Qwen3-0.6B-GGUF", "main");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().message().find("another host"), std::string::npos) << elsewhere.error().message();
  EXPECT_TRUE(hub.files.requests().empty()) << "the token went to another host";
}

}  // namespace
}  // namespace quenlo::hub
