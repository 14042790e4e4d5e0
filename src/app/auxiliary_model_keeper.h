// Keeps the reranker and a dedicated embedding model loaded beside the chat model. A check asks
// the engine for its list once and asks it to load what does not run. A model the engine does
// not list, refuses to load or cannot load is reported once (again only after it ran), and its
// load is asked for at most kMaxLoadAttempts times in a row, so a broken file never turns into a
// load loop.
//
// Threads: check() may be called from any thread. A check that finds another one under way
// returns at once: the running one does the same work. The one check under way owns the
// tracking record; it is marked by a flag, not a lock, as it spans engine calls.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "models/auxiliary_models.h"
#include "llm/client.h"

namespace quenlo::app {

class AuxiliaryModelKeeper {
 public:
  static constexpr int kMaxLoadAttempts = 3;
  using Report = std::function<void(const models::AuxiliaryModel& model, const std::string& error)>;

  explicit AuxiliaryModelKeeper(Report report) : report_(std::move(report)) {}

  // `chatModel` is skipped: the chat model may serve embeddings itself.
  void check(const Context& ctx, const llm::Client& engine, const std::vector<models::AuxiliaryModel>& wanted,
             const std::string& chatModel);
  // The models wanted changed (a reranker chosen in the settings): the next check starts afresh,
  // with new attempts and a new report for each.
  void forget() { forgetRequested_.store(true, std::memory_order_release); }

 private:
  struct Tracking {
    int attempts = 0;       // loads asked for since the model last ran
    bool reported = false;  // its failure was reported since it last ran
  };
  void keep(const Context& ctx, const llm::Client& engine, const models::AuxiliaryModel& model,
            const std::vector<llm::ListedModel>& listed);
  void reportOnce(const models::AuxiliaryModel& model, const std::string& error);

  const Report report_;
  std::atomic_flag checking_;                 // set by the check under way
  std::atomic<bool> forgetRequested_ = false;  // read by the next check
  std::map<std::string, Tracking> tracking_;  // touched only by the check under way
};

}  // namespace quenlo::app
