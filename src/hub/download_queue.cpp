/*
 * Keeps a list of model downloads and works through it on one thread. enqueue() adds a job and
 * wakes run(), which marks the first queued job as downloading and hands it to download(); fetch()
 * moves the bytes, and publish() passes copies of the status to onChange. Job states change under
 * mu_, while file writes, transfers and callbacks run after it is released. A changed set of
 * queued or running jobs is written to the state file, which resumeUnfinished() feeds back through
 * enqueue(). Stopping leaves that file as it was, so the interrupted work is still listed at the
 * next start.
 */
#include "hub/download_queue.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/log.h"
#include "hub/file_download.h"
#include "hub/repository_models.h"
#include "models/model_catalogue.h"

namespace quenlo::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Room the disk keeps beyond the model, for the system and the program's own files.
constexpr int64_t kSpareBytes = 512LL << 20;
// The speed is the bytes of the last seconds: long enough to smooth, short enough to follow.
constexpr auto kSpeedWindow = std::chrono::seconds(5);
// Tries per file, the first included: a transfer that keeps being cut is started once and taken up
// again at most three times.
constexpr int kTransferAttempts = 4;

// Letters, digits, '-', '_' and '.' pass, so a slash or a space is refused. The cast matters
// because isalnum is undefined for a negative char, which a byte of UTF-8 text can be.
bool isNamePart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::ranges::all_of(part, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// The projector is found beside the model by its "mmproj-" prefix.
std::string projectorTarget(const HubFile& projector) {
  // Folders in the repository path are dropped: "vision/proj.gguf" becomes "mmproj-proj.gguf",
  // while "mmproj-a.gguf" keeps its name.
  const std::string name = fs::path(projector.path).filename().string();
  return name.starts_with("mmproj-") ? name : "mmproj-" + name;
}

// What a file of the model already holds on disk: complete (verified before it was renamed) or
// the part that arrived.
int64_t bytesOnDisk(const fs::path& target) {
  // The finished name is tried first, then the ".part" name that DownloadFile writes to; with
  // neither there the answer is 0. The suffix must stay the same in both places, or kept bytes
  // would be missing from the progress and the space check.
  std::error_code error;
  if (const auto size = fs::file_size(target, error); !error) return static_cast<int64_t>(size);
  fs::path part = target;
  part += ".part";
  const auto size = fs::file_size(part, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// The id is left out, since a resumed download gets a new one from enqueue(). The keys must match
// those requestFrom() reads.
Json requestJSON(const ModelDownloadRequest& request) {
  return {{"repository", request.repository},
          {"name", request.name},
          {"with_projector", request.withProjector},
          {"role", roleName(request.role)}};
}

std::optional<ModelDownloadRequest> requestFrom(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // An unknown role drops the whole entry at the check below; the chat fallback merely fills the
  // struct until then.
  auto role = parseRole(entry.value("role", ""));
  ModelDownloadRequest request{.repository = entry.value("repository", ""),
                               .name = entry.value("name", ""),
                               .withProjector = entry.value("with_projector", false),
                               .role = role.value_or(ModelRole::chat)};
  if (request.repository.empty() || request.name.empty() || !role) return std::nullopt;
  return request;
}

// The model `name` of the repository at `revision`.
Result<RepositoryModel> findModel(const Context& ctx, const HubClient& hub, const ModelDownloadRequest& request,
                                  const std::string& revision) {
  auto files = hub.ListFiles(ctx, request.repository, revision);
  if (!files) return std::unexpected(files.error());
  for (auto& model : GroupRepositoryModels(*files)) {
    if (model.name == request.name) return std::move(model);
  }
  // The error carries its kind, so callers can tell a missing model from a failed listing.
  return fail(Error(fmt::format("{}：{} 中没有 {}", kNoSuchModel.name, request.repository, request.name), &kNoSuchModel));
}

struct Transfer {
  HubFile file;
  std::string targetName;
};

}  // namespace

// Held by shared_ptr, so the worker can use a job without mu_ while enqueue() grows the deque.
// Jobs stay in jobs_ after they end, which is how list() can show the whole run.
struct DownloadQueue::Job {
  // Guarded by the queue's mu_; the worker publishes copies.
  ModelDownloadStatus status;
  Context ctx = Context::background().with_cancel();
  // Set by cancel() but not by stop(), although both cancel ctx: download() uses it to tell a
  // user's cancellation from the end of the program.
  bool cancelled = false;
  // The worker's own: the samples the speed is measured over, and the last progress told.
  std::deque<std::pair<Clock::time_point, int64_t>> samples;
  Clock::time_point lastTold;
};

Result<std::string> DownloadFolderName(const std::string& repository) {
  // Exactly one slash is accepted: "owner/name" gives "owner__name", while "name" and "a/b/c" are
  // errors. Both halves must also pass isNamePart(), so the result is a single folder name.
  const size_t slash = repository.find('/');
  if (slash == std::string::npos || repository.find('/', slash + 1) != std::string::npos ||
      !isNamePart(std::string_view(repository).substr(0, slash)) ||
      !isNamePart(std::string_view(repository).substr(slash + 1))) {
    return failf("模型仓库名 \"{}\" 无效（应为 所有者/名称）", repository);
  }
  return repository.substr(0, slash) + "__" + repository.substr(slash + 1);
}

std::string_view stateName(DownloadState state) {
  switch (state) {
    case DownloadState::queued: return "queued";
    case DownloadState::downloading: return "downloading";
    case DownloadState::done: return "done";
    case DownloadState::failed: return "failed";
    case DownloadState::cancelled: return "cancelled";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new state is not handled above.
  return "failed";
}

DownloadQueue::DownloadQueue(DownloadQueueOptions options) : options_(std::move(options)) {
  // Started in the body, once the other members exist, because run() uses the lock and the job
  // list at once.
  worker_ = std::thread([this] { run(); });
}

DownloadQueue::~DownloadQueue() {
  // The worker must be told to stop before the join, which would otherwise wait on an idle queue
  // for ever; the join must come before the members it uses are destroyed.
  stop();
  if (worker_.joinable()) worker_.join();
}

void DownloadQueue::stop() {
  MutexLock lock(mu_);
  // Set under mu_, so the worker cannot miss it between its check and its wait. Queued jobs keep
  // their state; run() returns before taking another.
  stopping_ = true;
  for (auto& job : jobs_) {
    if (job->status.state == DownloadState::downloading) job->ctx.cancel();
  }
  wake_.notify_all();
}

Result<ModelDownloadStatus> DownloadQueue::enqueue(ModelDownloadRequest request) {
  // Checked before a job exists, so a bad name is told to the caller at once and never reaches the
  // state file.
  if (auto folder = DownloadFolderName(request.repository); !folder) return std::unexpected(folder.error());
  ModelDownloadStatus queued;
  {
    MutexLock lock(mu_);
    if (stopping_) return fail("下载队列已停止");
    for (const auto& job : jobs_) {
      const auto& held = job->status;
      const bool active = held.state == DownloadState::queued || held.state == DownloadState::downloading;
      // Ended jobs do not count, so a failed or cancelled model can be asked for again and gets a
      // new job. Only repository and name are compared, not the role or the projector choice.
      if (active && held.request.repository == request.repository && held.request.name == request.name) return held;
    }
    auto job = std::make_shared<Job>();
    // Ids count up from "1" in each run, so they are not valid across restarts.
    job->status.id = std::to_string(nextID_++);
    job->status.request = std::move(request);
    // Copied while mu_ is held: once it is released the worker may already have moved the job on,
    // and the caller should see it as queued.
    queued = job->status;
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }
  // Must stay outside the block above, since saveUnfinished() takes mu_ through list(). Here
  // onChange runs on the caller's thread.
  saveUnfinished();
  if (options_.onChange) options_.onChange(queued);
  return queued;
}

bool DownloadQueue::cancel(const std::string& id) {
  ModelDownloadStatus cancelled;
  {
    MutexLock lock(mu_);
    auto found = std::ranges::find_if(jobs_, [&](const auto& job) { return job->status.id == id; });
    if (found == jobs_.end()) return false;
    Job& job = **found;
    if (job.status.state == DownloadState::downloading) {
      // Returns true before the transfer has ended. The state stays downloading until fetch()
      // comes back and download() records the end.
      job.cancelled = true;
      job.ctx.cancel();  // the worker tells the end once the transfer stopped
      return true;
    }
    if (job.status.state != DownloadState::queued) return false;
    // A queued job has no transfer to wait for, so it ends here. The worker looks for queued jobs
    // only and will pass over it.
    job.status.state = DownloadState::cancelled;
    cancelled = job.status;
  }
  saveUnfinished();
  if (options_.onChange) options_.onChange(cancelled);
  return true;
}

std::vector<ModelDownloadStatus> DownloadQueue::list() const {
  MutexLock lock(mu_);
  std::vector<ModelDownloadStatus> out;
  for (const auto& job : jobs_) out.push_back(job->status);
  return out;
}

void DownloadQueue::resumeUnfinished() {
  // The text is read whole before the loop, because each enqueue() below rewrites this same file.
  // A missing file is the normal case with nothing left over and is not logged.
  auto text = readFile(options_.stateFile);
  if (!text) {
    if (!text.error().is(kFileNotFound)) log::warn("[hub] unfinished downloads unreadable", {log::err(text.error())});
    return;
  }
  // With exceptions off, broken JSON gives a discarded value, which is not an array and so ends in
  // the warning below.
  const Json saved = Json::parse(*text, nullptr, false);
  if (!saved.is_array()) {
    log::warn("[hub] unfinished downloads unreadable", {{"file", options_.stateFile.string()}});
    return;
  }
  for (const auto& entry : saved) {
    if (auto request = requestFrom(entry)) {
      log::info("[hub] taking up an unfinished download", {{"repository", request->repository}, {"file", request->name}});
      (void)enqueue(std::move(*request));
    }
  }
}

void DownloadQueue::saveUnfinished() {
  Json unfinished = Json::array();
  for (const auto& status : list()) {
    // With jobs done, downloading and queued, the last two are written, in list order, so a
    // resumed queue keeps its order.
    if (status.state == DownloadState::queued || status.state == DownloadState::downloading) {
      unfinished.push_back(requestJSON(status.request));
    }
  }
  MutexLock lock(saveMu_);
  if (auto saved = replaceFile(options_.stateFile, unfinished.dump(2), 0600); !saved) {
    log::warn("[hub] cannot keep the unfinished downloads", {log::err(saved.error())});
  }
}

void DownloadQueue::run() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (stopping_) return;
        // The first queued job from the front is the oldest. Finding it and marking it happen
        // under one lock, so cancel() sees the job either as queued or as downloading, never in
        // between.
        auto next = std::ranges::find(jobs_, DownloadState::queued, [](const auto& held) { return held->status.state; });
        if (next != jobs_.end()) {
          job = *next;
          job->status.state = DownloadState::downloading;
          break;
        }
        // Gives up mu_ while waiting. The loop then checks everything again, as a wake-up may be
        // spurious or mean a stop.
        wake_.wait(lock.native());
      }
    }
    publish(*job, false);
    download(*job);
  }
}

void DownloadQueue::download(Job& job) {
  const Status fetched = fetch(job);
  ModelDownloadStatus ended;
  {
    MutexLock lock(mu_);
    ModelDownloadStatus& status = job.status;
    status.speed = 0;
    status.etaSeconds = -1;
    // Success is looked at first: a cancellation that arrives after the last file was finished
    // still leaves the download done.
    if (fetched) {
      status.state = DownloadState::done;
    } else if (job.ctx.done()) {
      status.state = DownloadState::cancelled;
      // A user's own cancellation has no error text; one caused by stop() says that the download
      // was cancelled.
      status.error = job.cancelled ? "" : std::string(kDownloadCancelled.name);
    } else {
      status.state = DownloadState::failed;
      status.error = fetched.error().message();
    }
    ended = status;
  }
  if (ended.state == DownloadState::done && options_.finish) {
    // Works on the copy without mu_, so the callback may take its time or call list(). The
    // filled-in copy is then stored, before onChange tells it.
    options_.finish(ended);
    MutexLock lock(mu_);
    job.status = ended;
  }
  // A download the program's end stopped is taken up at the next start: it stays in the file.
  bool stopping = false;
  {
    MutexLock lock(mu_);
    stopping = stopping_;
  }
  if (!stopping) saveUnfinished();
  log::info("[hub] download ended", {{"repository", ended.request.repository},
                                     {"file", ended.request.name},
                                     {"state", stateName(ended.state)},
                                     {"error", ended.error}});
  if (options_.onChange) options_.onChange(ended);
}

Status DownloadQueue::fetch(Job& job) {
  ModelDownloadRequest request;
  {
    MutexLock lock(mu_);
    request = job.status.request;
  }
  const HubClient hub = options_.hub();
  auto folderName = DownloadFolderName(request.repository);
  if (!folderName) return std::unexpected(folderName.error());
  const fs::path folder = options_.modelsDir / *folderName;

  // The commit is fixed first, and every file is taken at it.
  auto listed = findModel(job.ctx, hub, request, "main");
  if (!listed) return std::unexpected(listed.error());
  auto location = hub.Resolve(job.ctx, request.repository, "main", listed->parts.front().path);
  if (!location) return std::unexpected(location.error());
  const std::string commit = location->commit.empty() ? "main" : location->commit;
  auto model = commit == "main" ? listed : findModel(job.ctx, hub, request, commit);
  if (!model) return std::unexpected(model.error());

  std::vector<Transfer> transfers;
  for (const auto& part : model->parts) transfers.push_back({part, ""});
  if (request.withProjector && model->projector) transfers.push_back({*model->projector, projectorTarget(*model->projector)});
  const auto targetOf = [&](const Transfer& transfer) {
    return folder / (transfer.targetName.empty() ? fs::path(transfer.file.path).filename().string() : transfer.targetName);
  };

  int64_t total = 0, present = 0;
  for (const auto& transfer : transfers) {
    total += transfer.file.size;
    // Capped at the file's size, so an overlong part file cannot make `present` exceed `total` and
    // the space needed negative.
    present += std::min(bytesOnDisk(targetOf(transfer)), transfer.file.size);
  }
  {
    MutexLock lock(mu_);
    job.status.total = total;
    job.status.done = present;
  }
  publish(job, false);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return failf("create {}: {}", folder.string(), error.message());
  // Asks for what is still missing: with 5000 MB in total and 1000 MB present, 4000 MB plus the
  // 512 MB spare must be free. DownloadFile checks again per file, as the disk may fill meanwhile.
  if (auto space = EnsureFreeSpace(folder, total - present, kSpareBytes, request.name, options_.freeBytes); !space) {
    return space;
  }

  int64_t before = 0;  // bytes of the files already through
  for (const auto& transfer : transfers) {
    const fs::path target = targetOf(transfer);
    // Size alone is enough here because DownloadFile gives a file its final name only after its
    // checks; the content is not hashed again.
    const auto size = fs::file_size(target, error);
    if (!error && static_cast<int64_t>(size) == transfer.file.size) {  // verified in an earlier run
      before += transfer.file.size;
      continue;
    }
    const FileDownload file{.repository = request.repository,
                            .revision = commit,
                            .file = transfer.file,
                            .folder = folder,
                            .targetName = transfer.targetName,
                            .spareBytes = kSpareBytes,
                            .freeBytes = options_.freeBytes,
                            .progress = [&](const DownloadProgress& progress) {
                              {
                                MutexLock lock(mu_);
                                // Progress counts from the start of the current file, kept part
                                // included: with 3 GB of earlier files and 1 GB of this one, 4 GB
                                // is shown.
                                job.status.done = before + progress.done;
                              }
                              publish(job, true);
                            }};
    auto downloaded = DownloadFile(job.ctx, hub, file);
    // A dropped connection is taken up again where it stopped, a few times, before it counts.
    for (int attempt = 1; !downloaded && downloaded.error().is(kTransferCut) && attempt < kTransferAttempts; ++attempt) {
      log::info("[hub] download interrupted, continuing", {{"file", transfer.file.path}, log::err(downloaded.error())});
      // A cancellation during the pause ends the retries; the cut is then returned, and download()
      // reads ctx to call it cancelled.
      if (job.ctx.wait_for(options_.retryPause)) break;
      downloaded = DownloadFile(job.ctx, hub, file);
    }
    if (!downloaded) return std::unexpected(downloaded.error());
    before += transfer.file.size;
  }

  // Written last, so the marker lists files that are all in place.
  Json marker = {{"repository", request.repository}, {"commit", commit}, {"files", Json::array()}};
  for (const auto& transfer : transfers) marker["files"].push_back(targetOf(transfer).filename().string());
  if (auto written = replaceFile(folder / models::kHubFolderMarker, marker.dump(2), 0644); !written) return written;
  MutexLock lock(mu_);
  job.status.done = total;
  // The first transfer is the model's first part, as the projector is added after the parts.
  job.status.path = targetOf(transfers.front());
  return {};
}

void DownloadQueue::publish(Job& job, bool progressOnly) {
  const auto now = Clock::now();
  // Plain progress is dropped when the last call was too recent; state changes pass false and are
  // always told. lastTold and samples need no lock because only the worker's path comes here.
  if (progressOnly && now - job.lastTold < options_.progressInterval) return;
  job.lastTold = now;
  ModelDownloadStatus told;
  {
    MutexLock lock(mu_);
    ModelDownloadStatus& status = job.status;
    job.samples.emplace_back(now, status.done);
    while (job.samples.size() > 2 && now - job.samples.front().first > kSpeedWindow) job.samples.pop_front();
    // The oldest sample kept is the base for the speed. Two samples are always held, so a slow
    // stream whose calls are further apart than the window still has something to measure from.
    const auto& [since, then] = job.samples.front();
    const double seconds = std::chrono::duration<double>(now - since).count();
    // Under half a second, or without new bytes, the previous figures stay. Otherwise 50 MB in 5 s
    // gives 10 MB/s, and 200 MB left gives 20 s; the added 0.5 rounds to the nearest second.
    if (seconds >= 0.5 && status.done > then) {
      status.speed = static_cast<double>(status.done - then) / seconds;
      status.etaSeconds = static_cast<int64_t>(static_cast<double>(status.total - status.done) / status.speed + 0.5);
    }
    told = status;
  }
  if (options_.onChange) options_.onChange(told);
}

}  // namespace quenlo::hub
