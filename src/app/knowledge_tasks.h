// The knowledge-base work the page can cancel while it runs: a streamed upload being ingested
// (under its upload id) and a re-embedding (under "reembed:" + the knowledge base's name). The
// page knows both ids before the work starts, so a cancel can name it.
//
// Thread-safe: page calls start, cancel and end tasks concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace quenlo::app {

inline constexpr ErrorKind kTaskRunning{"这项任务已在进行中"};
inline constexpr ErrorKind kUploadCancelled{"上传已取消"};

// The payload of "rag:progress": chunks embedded (and stored) of a document's chunks, for the
// task the page knows by `taskID`.
nlohmann::ordered_json progressEvent(std::string_view taskID, std::string_view collection, std::string_view fileName,
                                     int64_t done, int64_t total);

class KnowledgeTasks {
 public:
  // Registers a running task; it ends when this goes.
  class Running {
   public:
    Running(KnowledgeTasks& tasks, std::string id, Context ctx)
        : tasks_(&tasks), id_(std::move(id)), ctx_(std::move(ctx)) {}
    Running(Running&& other) noexcept
        : tasks_(std::exchange(other.tasks_, nullptr)), id_(std::move(other.id_)), ctx_(other.ctx_) {}
    Running& operator=(Running&&) = delete;
    ~Running();

    // Cancelled by KnowledgeTasks::cancel(id) or with the parent.
    const Context& ctx() const { return ctx_; }
    // Whether cancel(id) ended it (the parent's end is not the user's cancel).
    bool cancelledByUser() const;

   private:
    KnowledgeTasks* tasks_;
    std::string id_;
    Context ctx_;
  };

  // Starts the task `id` under `parent`. Error: kTaskRunning when one runs under that id.
  Result<Running> begin(const Context& parent, const std::string& id);
  // Cancels the task; false when none runs under this id.
  bool cancel(std::string_view id);

 private:
  struct Entry {
    Context ctx;
    bool cancelled = false;
  };
  void end(const std::string& id);
  bool wasCancelled(const std::string& id);

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> running_;  // guarded by mu_
};

}  // namespace quenlo::app
