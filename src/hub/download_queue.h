// Model downloads from the hub, one at a time in the order they were asked for. A download is a
// model of a repository (all parts of a split model, and its vision projector when asked): the
// repository's commit is fixed when it starts, so a repository that changes meanwhile cannot mix
// files; the space for all of it is checked first; each file arrives under a ".part" name, is
// verified and renamed into place (hub/file_download.h). Files go to
// "<models>/<owner>__<name>/", which a marker file (models::kHubFolderMarker) tells as the hub's.
//
// A cancelled or failed download keeps what arrived: asked again, it continues from there. The
// downloads not yet done are written to a state file, so a restart (or a crash) takes them up
// again (resumeUnfinished).
//
// Threads: one worker thread of the queue's own runs the downloads; enqueue, cancel and list
// may be called from any thread. `onChange` and `finish` are called on the worker thread without
// the queue's lock held; `onChange` at most every `progressInterval` while bytes come in, and at
// once for every change of state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "hub/hub_client.h"
#include "hub/recommended_models.h"

namespace quenlo::hub {

inline constexpr ErrorKind kNoSuchModel{"模型仓库中没有这个模型文件"};
inline constexpr ErrorKind kDownloadCancelled{"下载已取消"};

// "<owner>__<name>": the folder a repository's models go to. Error for a name that is not
// "owner/name" or whose parts could leave the models folder.
Result<std::string> DownloadFolderName(const std::string& repository);

struct ModelDownloadRequest {
  std::string repository;  // "owner/name"
  std::string name;        // the model's file name (its first part's when split)
  bool withProjector = false;
  ModelRole role = ModelRole::chat;
};

enum class DownloadState { queued, downloading, done, failed, cancelled };
std::string_view stateName(DownloadState state);

struct ModelDownloadStatus {
  std::string id;
  ModelDownloadRequest request;
  DownloadState state = DownloadState::queued;
  int64_t done = 0;   // bytes on disk of the whole model
  int64_t total = 0;  // 0 until the repository was listed
  double speed = 0;   // bytes per second over the last seconds; 0 when unknown
  int64_t etaSeconds = -1;
  std::string error;
  // Once done: the model file (its first part) and what `finish` adds.
  std::filesystem::path path;
  std::string modelName;  // the model's name in the picker
  std::string offer;      // "embedding" or "reranker": the knowledge-base role it may take
  std::string note;       // why a role is not offered
};

struct DownloadQueueOptions {
  std::filesystem::path modelsDir;
  std::filesystem::path stateFile;
  // The hub as the settings name it when a download starts.
  std::function<HubClient()> hub;
  // A download just finished: fills in what the rest of the program makes of the model (its
  // name in the picker, the role it may take) before the change is told.
  std::function<void(ModelDownloadStatus&)> finish;
  std::function<void(const ModelDownloadStatus&)> onChange;
  // Free bytes of a folder's file system; the system's own answer when unset.
  std::function<Result<int64_t>(const std::filesystem::path&)> freeBytes;
  std::chrono::milliseconds progressInterval{250};
  // The wait before a dropped connection is tried again.
  std::chrono::milliseconds retryPause{2000};
};

class DownloadQueue {
 public:
  explicit DownloadQueue(DownloadQueueOptions options);
  // Cancels the running download (what arrived is kept) and ends the worker.
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Queues the download; the one already queued or running for the same model is returned
  // instead of a second. Error for a repository name that cannot be a folder.
  Result<ModelDownloadStatus> enqueue(ModelDownloadRequest request);
  // Cancels a queued or running download; false when none has this id or it has ended.
  bool cancel(const std::string& id);
  // Every download of this run, oldest first.
  std::vector<ModelDownloadStatus> list() const;
  // Queues the downloads the state file names: those not done when the last run ended.
  void resumeUnfinished();
  // Cancels the running download and refuses further work; the destructor's first step.
  void stop();

 private:
  struct Job;
  void run();
  void download(Job& job);
  Status fetch(Job& job);
  void publish(Job& job, bool progressOnly);
  void saveUnfinished();

  DownloadQueueOptions options_;
  mutable Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_ GUARDED_BY(mu_);  // of this run, oldest first
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  Mutex saveMu_;  // one write of the state file at a time
  std::thread worker_;
};

}  // namespace quenlo::hub
