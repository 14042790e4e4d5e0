// Waiting until a model is really loaded: two ready polls in a row, while watching for the
// ways a load fails — a failed status, a crash exit code, the model vanishing from the list.
#include <fmt/format.h>

#include "common/log.h"
#include "common/time_text.h"
#include "llm/client.h"

namespace quenlo::llm {
namespace {

using Clock = std::chrono::steady_clock;

// One line for the log, such as "a=loaded, b=unloaded"; an empty list gives empty text.
std::string summary(const std::vector<ModelEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    if (!text.empty()) text += ", ";
    text += entry.id + "=" + entry.status;
  }
  return text;
}

std::vector<std::string> ids(const std::vector<ModelEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.id);
  return out;
}

// Ties the text to kModelLoadFailed, which sets a failed load apart from the kModelLoadTimedOut
// error that ends WaitForModelLoaded at the deadline.
Status failed(std::string text) { return std::unexpected(Error(std::move(text), &kModelLoadFailed)); }

// Carries what must be remembered from one poll to the next: the poll count, the current run of
// ready polls and whether the target was ever listed. It sends no requests and never sleeps;
// WaitForModelLoaded does both and feeds it decoded lists.
class LoadWait {
 public:
  LoadWait(const std::string& name, const WaitOptions& options) : name_(name), options_(options) {}

  enum class Next { pause_not_ready, pause_ready };

  // Looks at one decoded list. Ends the wait with success or a failure, or says how long to
  // pause before the next poll.
  std::variant<Next, Status> observe(const std::vector<ModelEntry>& entries) {
    if (polls_ == 0) {
      log::info("[client] WaitForModelLoaded: first poll result",
                {{"target", name_}, {"models", summary(entries)}});
    }
    // Counts decoded lists only, since a poll without a usable body never gets here. Raised before
    // the checks below, so the first list is number 1.
    ++polls_;
    const ModelEntry* target = FindModel(entries, name_);
    report_progress(target);
    if (target != nullptr) {
      if (auto outcome = observe_target(*target)) return *outcome;
    }
    if (target != nullptr) return Next::pause_not_ready;
    // Absence is a failure only once the target has been listed. Before that the router may not
    // show it yet, so the wait goes on.
    if (seen_) {
      log::warn("[client] WaitForModelLoaded: model disappeared from list (process crashed)", {{"model", name_}});
      return failed(fmt::format("model {} disappeared from model list (process crashed)", name_));
    }
    if (polls_ <= 5) {
      log::debug("[client] WaitForModelLoaded: model not found in response, retrying",
                 {{"model", name_}, {"available_ids", ids(entries)}, {"poll", polls_}});
    }
    return Next::pause_not_ready;
  }

 private:
  void report_progress(const ModelEntry* target) {
    if (!options_.progress) return;
    std::string status = target ? target->status : "polling";
    options_.progress(polls_, status);
    auto now = Clock::now();
    if (now - last_long_log_ >= options_.timing.long_running_log) {
      // last_long_log_ begins at start_, so the first such line comes after a full interval and
      // not on the first poll.
      log::info("[client] WaitForModelLoaded: long-running load",
                {{"model", name_}, {"status", status}, {"polls", polls_}, {"elapsed", now - start_}});
      last_long_log_ = now;
    }
  }

  // A final outcome, a ready pause, or nothing (not ready).
  std::optional<std::variant<Next, Status>> observe_target(const ModelEntry& target) {
    // Checked before the status, so an entry flagged as failed ends the wait even when its status
    // reads "loaded".
    if (target.failed) {
      return failed(fmt::format("model {} failed to load (exit_code={})", name_, target.exit_code));
    }
    // True for polls 1, 11, 21 and so on, which keeps a long load from filling the log.
    if (polls_ % 10 == 1) {
      log::debug("[client] WaitForModelLoaded: polling",
                 {{"model", name_}, {"status", target.status}, {"poll", polls_}});
    }
    if (target.status == "failed") return failed(fmt::format("model {} failed to load", name_));
    seen_ = true;
    if (target.status == "loaded" || target.status == "sleeping") {
      // With 2 polls required, the statuses loaded, loading, loaded, loaded give stable_ 1, 0, 1,
      // 2, so the wait ends on the fourth.
      if (++stable_ >= options_.timing.stable_polls_required) {
        log::info("[client] WaitForModelLoaded: model is stable",
                  {{"model", name_}, {"status", target.status}, {"polls", polls_}});
        return Status{};
      }
      log::debug("[client] WaitForModelLoaded: stability check",
                 {{"model", name_}, {"status", target.status}, {"stable", stable_},
                  {"required", options_.timing.stable_polls_required}});
      return Next::pause_ready;
    }
    if (target.status == "unloaded") {
      // Only a non-zero exit code makes "unloaded" final; with code 0 the wait goes on and the run
      // of ready polls starts over.
      if (target.exit_code != 0) {
        return failed(fmt::format("model {} crashed during loading (exit_code={})", name_, target.exit_code));
      }
      if (stable_ > 0) {
        log::warn("[client] WaitForModelLoaded: model became unloaded after being loaded (child process crash?)",
                  {{"model", name_}, {"previous_stable", stable_}});
      }
    } else if (stable_ > 0) {
      log::debug("[client] WaitForModelLoaded: model left loaded state, resetting stability",
                 {{"model", name_}, {"status", target.status}, {"previous_stable", stable_}});
    }
    stable_ = 0;
    return std::nullopt;
  }

  // Both are references, so the name and the options must outlive this object.
  const std::string& name_;
  const WaitOptions& options_;
  int polls_ = 0;
  int stable_ = 0;
  bool seen_ = false;
  Clock::time_point start_ = Clock::now();
  // Initialised from start_, so it must stay declared after it.
  Clock::time_point last_long_log_ = start_;
};

}  // namespace

// Polls until LoadWait gives a final outcome, the context reports an error or the deadline passes.
// A zero or negative timeout ends as timed out without a request.
Status Client::WaitForModelLoaded(const Context& ctx, const std::string& name,
                                  std::chrono::milliseconds timeout, const WaitOptions& options) const {
  const auto deadline = Clock::now() + timeout;
  LoadWait wait(name, options);
  while (Clock::now() < deadline) {
    if (auto err = ctx.err()) return std::unexpected(*err);
    auto response = send(ctx, {.path = "/v1/models", .timeout = options.timing.poll_timeout});
    std::optional<std::vector<ModelEntry>> entries;
    // A failed request, another HTTP status or a body that does not parse is not a failed load. It
    // leaves entries empty, LoadWait unchanged, and the next round tries again.
    if (response && response->status == 200) {
      try {
        entries = ParseModelsList(nlohmann::ordered_json::parse(response->body));
      } catch (const nlohmann::json::exception&) {
      }
    }
    auto pause = options.timing.not_ready_pause;
    if (entries) {
      auto outcome = wait.observe(*entries);
      // A Status is final, be it success or failure; otherwise the variant holds a Next, which
      // makes the std::get below valid.
      if (auto* done = std::get_if<Status>(&outcome)) return *done;
      if (std::get<LoadWait::Next>(outcome) == LoadWait::Next::pause_ready) pause = options.timing.ready_pause;
    }
    // Cuts the pause to the time left: with 300 ms to go, a 500 ms pause becomes 300 ms. The inner
    // max turns a deadline already passed into zero instead of a negative wait.
    ctx.wait_for(std::min<Clock::duration>(pause, std::max<Clock::duration>(deadline - Clock::now(), {})));
  }
  return std::unexpected(
      Error(fmt::format("model {} did not become loaded within {}", name, format_duration(timeout)), &kModelLoadTimedOut));
}

}  // namespace quenlo::llm
