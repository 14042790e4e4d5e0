// The download queue against a local hub: a whole model (split parts and projector) into its
// repository's folder, one download at a time, a cancel and a restart that both continue where
// they stopped, a dropped connection taken up again, and each refusal told as a failed download
// that leaves nothing in place. A real small file system plays the full disk where this may mount one.
#include "hub/download_queue.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/file_download.h"
#include "models/model_catalogue.h"
#include "support/local_hub.h"
#include "support/temp_dir.h"

namespace quenlo::hub {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::fileBytes;
using quenlo::testing::kHubCommit;
using quenlo::testing::kHubToken;
using quenlo::testing::LocalHub;
using namespace std::chrono_literals;

constexpr char kRepository[] = "Qwen/Qwen3-0.6B-GGUF";
// The repository's name with its slash turned into two underscores, as DownloadFolderName builds
// it.
constexpr char kFolder[] = "Qwen__Qwen3-0.6B-GGUF";
constexpr char kModel[] = "model-Q4_K_M.gguf";

// What the queue told, and a wait for a download to reach a state.
class Told {
 public:
  // Each report is kept, not just the latest, so a wait that begins after a state has already
  // passed still finds it.
  void add(const ModelDownloadStatus& status) {
    std::lock_guard lock(mu_);
    all_.push_back(status);
    changed_.notify_all();
  }
  // Looks through past reports first and then waits up to 30 seconds for a new one. On a timeout
  // it records a failure and returns an empty status, so the test runs on and its later checks may
  // fail as well.
  ModelDownloadStatus waitFor(const std::string& id, DownloadState state) {
    std::unique_lock lock(mu_);
    const bool reached = changed_.wait_for(lock, 30s, [&] { return find(id, state) != nullptr; });
    if (!reached) {
      ADD_FAILURE() << "download " << id << " never became " << stateName(state);
      return {};
    }
    // Copied while the lock is held, because the next report may move the list's elements and
    // leave the pointer dangling.
    return *find(id, state);
  }
  // Until some bytes of the download arrived.
  void waitForBytes(const std::string& id) {
    std::unique_lock lock(mu_);
    const bool arrived = changed_.wait_for(lock, 30s, [&] {
      return std::ranges::any_of(all_, [&](const auto& status) { return status.id == id && status.done > 0; });
    });
    if (!arrived) ADD_FAILURE() << "no byte of download " << id << " arrived";
  }
  std::vector<ModelDownloadStatus> all() {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Forgets earlier reports, so that one from a previous queue cannot satisfy a wait on the next.
  void clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  // The caller must hold the mutex for as long as it uses the result, which points into the list.
  // The earliest matching report is returned.
  const ModelDownloadStatus* find(const std::string& id, DownloadState state) const {
    for (const auto& status : all_) {
      if (status.id == id && status.state == state) return &status;
    }
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ModelDownloadStatus> all_;
};

class DownloadQueueTest : public ::testing::Test {
 public:
  // The queue refers to the hub and to this fixture and must be destroyed before them, so tests
  // declare the hub first. Free space is read from the fixture's member, which lets a test shrink
  // the disk without a real one.
  std::unique_ptr<DownloadQueue> queue(LocalHub& from, std::string token = "") {
    return std::make_unique<DownloadQueue>(DownloadQueueOptions{
        .modelsDir = dir / "models",
        .stateFile = dir / "downloads.json",
        .hub = [&from, token] { return from.client(token); },
        .finish = [](ModelDownloadStatus& status) { status.modelName = "named by the program"; },
        .onChange = [this](const ModelDownloadStatus& status) { told.add(status); },
        .freeBytes = [this](const fs::path&) -> Result<int64_t> { return freeBytes; },
        .progressInterval = 0ms,
        .retryPause = 10ms});
  }
  static ModelDownloadRequest model(std::string name = kModel) {
    return {.repository = kRepository, .name = std::move(name), .withProjector = true, .role = ModelRole::chat};
  }
  fs::path folder() const { return dir / "models" / kFolder; }
  fs::path part() const { return folder() / (std::string(kModel) + ".part"); }
  // Starts the model's download from a slow file host; once some bytes arrived, its id.
  std::string startSlowly(LocalHub& hub, DownloadQueue& downloads) {
    // The hub is slowed before the download is queued, as the transfer may begin at once and could
    // finish before the test gets to interrupt it.
    hub.slow = true;
    hub.slowPiece = 1000;
    auto asked = downloads.enqueue(model());
    EXPECT_TRUE(asked);
    // ASSERT cannot be used in a function that returns a value, so a refusal is noted by EXPECT
    // and passed on as an empty id, which callers check.
    if (!asked) return "";
    told.waitForBytes(asked->id);
    return asked->id;
  }
  // The last transfer continued the part file of `kept` bytes instead of starting over.
  static void expectContinuedFrom(const LocalHub& hub, uintmax_t kept) {
    const std::string range = hub.files.requests().back().header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << "continued, not started over";
    // substr(6) drops "bytes=" and the number is read up to the dash: "bytes=120000-" gives
    // 120000. An offset below `kept` would mean that bytes already on disk were fetched again.
    EXPECT_GE(std::stoull(range.substr(6)), kept);
  }

  quenlo::testing::TempDir dir;
  Told told;
  // One tebibyte, so that the free space check passes unless a test lowers it.
  int64_t freeBytes = int64_t{1} << 40;
};

TEST_F(DownloadQueueTest, AWholeModelArrivesInItsRepositoryFolderOneDownloadAtATime) {
  LocalHub hub;
  // The sizes differ so that the total shows what was counted: 200000 + 150000 + 5000 = 355000
  // bytes for the split model with its projector.
  const std::string first = fileBytes(200000), second = fileBytes(150000), projector = fileBytes(5000);
  hub.add("Big-Q8_0-00001-of-00002.gguf", first);
  hub.add("Big-Q8_0-00002-of-00002.gguf", second);
  hub.add("mmproj-model-f16.gguf", projector);
  auto downloads = queue(hub);
  auto split = downloads->enqueue(model("Big-Q8_0-00001-of-00002.gguf"));
  auto plain = downloads->enqueue({.repository = kRepository, .name = kModel});
  ASSERT_TRUE(split && plain);
  EXPECT_EQ(downloads->enqueue(model("Big-Q8_0-00001-of-00002.gguf"))->id, split->id) << "asked twice, queued once";

  const auto splitDone = told.waitFor(split->id, DownloadState::done);
  const auto plainDone = told.waitFor(plain->id, DownloadState::done);
  EXPECT_EQ(quenlo::testing::read_file(folder() / "Big-Q8_0-00001-of-00002.gguf"), first);
  EXPECT_EQ(quenlo::testing::read_file(folder() / "Big-Q8_0-00002-of-00002.gguf"), second);
  EXPECT_EQ(quenlo::testing::read_file(folder() / "mmproj-model-f16.gguf"), projector);
  EXPECT_EQ(quenlo::testing::read_file(folder() / kModel), hub.bytes);
  EXPECT_FALSE(fs::exists(folder() / "mmproj-model-f16.gguf.part"));
  EXPECT_EQ(splitDone.total, static_cast<int64_t>(first.size() + second.size() + projector.size()));
  EXPECT_EQ(splitDone.done, splitDone.total);
  // A split model is known by the path of its first part.
  EXPECT_EQ(splitDone.path, folder() / "Big-Q8_0-00001-of-00002.gguf");
  EXPECT_EQ(splitDone.modelName, "named by the program");
  EXPECT_EQ(plainDone.total, static_cast<int64_t>(hub.bytes.size())) << "the projector only when asked";

  const auto marker = nlohmann::json::parse(quenlo::testing::read_file(folder() / models::kHubFolderMarker));
  EXPECT_EQ(marker["repository"], kRepository);
  EXPECT_EQ(marker["commit"], kHubCommit);
  // Apart from the call that looks up main, each file must be asked for by the commit found there.
  // If the branch moved during a download, parts from two commits could otherwise end up in one
  // model.
  for (const auto& request : hub.api.requests()) {
    if (request.path.find("/tree/") != std::string::npos || request.path.find("/resolve/") == std::string::npos) continue;
    if (request.path.find("/resolve/main/") != std::string::npos) continue;  // the one call that fixes the commit
    EXPECT_NE(request.path.find(std::string("/resolve/") + kHubCommit + "/"), std::string::npos) << request.path;
  }

  // One at a time: the second started only after the first was done; progress only grows.
  const auto all = told.all();
  // The reports are walked in the order they came. The flag shows whether the first download had
  // ended when the second began to transfer, and the count must not fall when one file ends and
  // the next begins.
  int64_t lastDone = 0;
  bool firstEnded = false;
  for (const auto& status : all) {
    if (status.id == split->id && status.state == DownloadState::done) firstEnded = true;
    if (status.id == plain->id && status.state == DownloadState::downloading) {
      EXPECT_TRUE(firstEnded);
    }
    if (status.id == split->id && status.state == DownloadState::downloading) {
      EXPECT_GE(status.done, lastDone);
      lastDone = status.done;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(quenlo::testing::read_file(dir / "downloads.json")), nlohmann::json::array())
      << "nothing left to take up";
}

TEST_F(DownloadQueueTest, ACancelKeepsWhatCameAndTheNextDownloadContinuesFromThere) {
  LocalHub hub;
  auto downloads = queue(hub);
  const std::string id = startSlowly(hub, *downloads);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(downloads->cancel(id));
  // The part file is measured only after this state was reported, since bytes may still arrive
  // between the request to cancel and its effect.
  const auto cancelled = told.waitFor(id, DownloadState::cancelled);
  // A cancel is the user's wish and not a failure, so it carries no error text.
  EXPECT_EQ(cancelled.error, "");
  EXPECT_FALSE(fs::exists(folder() / kModel));
  const auto kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(downloads->cancel(id)) << "an ended download cannot be cancelled";

  // The rest may come at full speed; only the interrupted first transfer had to be slow.
  hub.slow = false;
  auto again = downloads->enqueue(model());
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, id);
  told.waitFor(again->id, DownloadState::done);
  EXPECT_EQ(quenlo::testing::read_file(folder() / kModel), hub.bytes);
  expectContinuedFrom(hub, kept);
}

TEST_F(DownloadQueueTest, ADroppedConnectionIsTakenUpAgainWithoutTheUser) {
  LocalHub hub;
  hub.cutAfter = 120000;
  auto downloads = queue(hub);
  auto asked = downloads->enqueue(model());
  ASSERT_TRUE(asked);
  told.waitFor(asked->id, DownloadState::done);
  EXPECT_EQ(quenlo::testing::read_file(folder() / kModel), hub.bytes);
  // Byte positions start at 0, so with 120000 bytes on disk the first one missing is number
  // 120000. The test makes no second request: the queue tries again by itself after its 10ms
  // pause.
  EXPECT_EQ(hub.files.requests().back().header("Range"), "bytes=120000-");
}

TEST_F(DownloadQueueTest, ADownloadThatARestartStoppedIsTakenUpAtTheNextStart) {
  LocalHub hub;
  {
    // The inner scope destroys this queue in the middle of the transfer. What remains is what a
    // restarted program would find: the part file and downloads.json, both in the fixture's
    // folder.
    auto downloads = queue(hub);
    ASSERT_FALSE(startSlowly(hub, *downloads).empty());
  }  // the program ends mid-download
  const auto kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  hub.slow = false;
  told.clear();
  auto downloads = queue(hub);
  downloads->resumeUnfinished();
  const auto listed = downloads->list();
  // The new queue knows the request only from downloads.json, so the file name and the wish for
  // the projector must both have been saved there.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].request.name, kModel);
  EXPECT_TRUE(listed[0].request.withProjector);
  told.waitFor(listed[0].id, DownloadState::done);
  EXPECT_EQ(quenlo::testing::read_file(folder() / kModel), hub.bytes);
  expectContinuedFrom(hub, kept);
}

TEST_F(DownloadQueueTest, EachRefusalEndsTheDownloadAsFailedAndLeavesNothingInPlace) {
  // Each case sets one fault and names the error kind expected from it. Queueing still succeeds in
  // all of them, because the refusal comes later as the state of the download.
  const struct {
    const char* label;
    std::function<void(LocalHub&, DownloadQueueTest&)> fault;
    std::string request;
    const ErrorKind* kind;
  } cases[] = {
      {"a wrong digest", [](LocalHub& h, DownloadQueueTest&) { h.listedDigest = std::string(64, '0'); }, kModel, &kDigestMismatch},
      {"no such repository", [](LocalHub& h, DownloadQueueTest&) { h.missing = true; }, kModel, &kNotOnTheHub},
      {"a gated repository without the token", [](LocalHub& h, DownloadQueueTest&) { h.gated = true; }, kModel, &kGatedRepository},
      {"a disk too small", [](LocalHub&, DownloadQueueTest& t) { t.freeBytes = 1 << 20; }, kModel, &kDiskFull},
      {"a file the repository does not have", [](LocalHub&, DownloadQueueTest&) {}, "other-Q8_0.gguf", &kNoSuchModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalHub hub;
    // The fixture is shared by all the cases, so the free space that one of them lowers has to be
    // put back for the next.
    freeBytes = int64_t{1} << 40;
    told.clear();
    c.fault(hub, *this);
    auto downloads = queue(hub);
    auto asked = downloads->enqueue(model(c.request));
    ASSERT_TRUE(asked);
    const auto failed = told.waitFor(asked->id, DownloadState::failed);
    // Only the name of the error kind is looked for, which leaves the rest of the message free to
    // change.
    EXPECT_NE(failed.error.find(std::string(c.kind->name)), std::string::npos) << failed.error;
    EXPECT_FALSE(fs::exists(folder() / kModel));
    // Unlike a cancel, a refusal leaves no part file. After a wrong digest, continuing from the
    // same bytes would only fail again.
    EXPECT_FALSE(fs::exists(part()));
  }
}

TEST_F(DownloadQueueTest, AGatedRepositoryComesWithTheTokenWhichTheFileHostNeverSees) {
  LocalHub hub;
  hub.gated = true;
  auto downloads = queue(hub, kHubToken);
  auto asked = downloads->enqueue(model());
  ASSERT_TRUE(asked);
  told.waitFor(asked->id, DownloadState::done);
  // Without this check the loop below would pass even if the file host had never been asked for
  // anything.
  ASSERT_FALSE(hub.files.requests().empty());
  for (const auto& request : hub.files.requests()) EXPECT_EQ(request.header("Authorization"), "");
}

TEST(DownloadFolderName, OnlyOwnerAndNameMakeAFolder) {
  EXPECT_EQ(DownloadFolderName("Qwen/Qwen3-8B-GGUF").value(), "Qwen__Qwen3-8B-GGUF");
  // The name becomes a folder below the models folder, so exactly one slash between two plain
  // parts is accepted. The list covers too few and too many parts, ".." on either side, an empty
  // owner, a space and a backslash.
  for (const char* bad : {"Qwen", "a/b/c", "../x", "a/..", "/x", "a/ b", "a\\b/c"}) {
    EXPECT_FALSE(DownloadFolderName(bad)) << bad;
  }
}

// A real file system of 1 MiB, mounted for the test where this process may mount one.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mountPoint());
    // Root alone may not be enough, for instance in a container, so a mount that fails also skips
    // the test.
    if (::geteuid() != 0 || ::mount("tmpfs", mountPoint().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "mounting a small file system needs root; the full disk is covered by the injected free space";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, and the flag keeps it from unmounting what was
    // never mounted. MNT_DETACH takes the mount out of the tree even if it is still in use, so the
    // temporary folder can then be removed.
    if (mounted_) ::umount2(mountPoint().c_str(), MNT_DETACH);
  }
  fs::path mountPoint() const { return dir / "small"; }

  quenlo::testing::TempDir dir;
  bool mounted_ = false;
};

TEST_F(SmallDisk, ThereIsNoRoomIsToldBeforeAndWhileTheBytesCome) {
  // 1500000 bytes cannot fit into 1 MiB, which is 1048576 bytes.
  LocalHub hub("model-Q4_K_M.gguf", fileBytes(1500000));
  // No spare room is asked for, so the refusal comes from the size of the file itself. freeBytes
  // is left unset, which makes the download ask the system.
  const FileDownload download{.repository = kRepository,
                              .revision = kHubCommit,
                              .file = {.path = kModel, .size = static_cast<int64_t>(hub.bytes.size()), .sha256 = hub.listedDigest},
                              .folder = mountPoint() / kFolder,
                              .spareBytes = 0};
  // The system's own count of free space refuses before a byte comes.
  auto refused = DownloadFile(Context::background(), hub.client(), download);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kDiskFull)) << refused.error().message();
  EXPECT_TRUE(hub.files.requests().empty());

  // A disk that fills while the bytes come (another program wrote meanwhile) is told as full.
  auto lying = download;
  // Claiming a tebibyte gets the download past the first check, so the real file system refuses
  // while the bytes are being written.
  lying.freeBytes = [](const fs::path&) -> Result<int64_t> { return int64_t{1} << 40; };
  auto full = DownloadFile(Context::background(), hub.client(), lying);
  ASSERT_FALSE(full);
  // The failed write is reported as the same kind as the early refusal, so a caller handles a full
  // disk in one place.
  EXPECT_TRUE(full.error().is(kDiskFull)) << full.error().message();
  EXPECT_FALSE(fs::exists(mountPoint() / kFolder / kModel));
}

}  // namespace
}  // namespace quenlo::hub
