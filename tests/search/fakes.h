// Stand-ins for the chain's collaborators: a clock that moves only when told, and a provider
// that answers from a script and records how it was called.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "search/clock.h"
#include "search/types.h"

namespace quenlo::testing {

class ManualClock final : public search::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Records the wait and passes its time at once, unless the context has already ended.
  bool wait(const Context& ctx, Duration duration) const override {
    std::lock_guard lock(mutex_);
    waits_.push_back(duration);
    if (ctx.done()) return true;
    now_ += duration;
    return false;
  }
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  mutable TimePoint now_{std::chrono::hours(1000)};
  mutable std::vector<Duration> waits_;
};

// Answers each call with the next scripted outcome; the last one repeats.
class ScriptedProvider final : public search::Provider {
 public:
  using Outcome = Result<search::SearchResponse>;

  ScriptedProvider(std::string name, std::vector<Outcome> script)
      : name_(std::move(name)), script_(script.begin(), script.end()) {}

  static Outcome hits(std::string engine, int count) {
    search::SearchResponse response{.Engine = std::move(engine)};
    for (int i = 0; i < count; ++i) {
      response.Results.push_back({.Title = "hit " + std::to_string(i),
                                  .URL = "https://example.org/" + std::to_string(i)});
    }
    return response;
  }
  static Outcome empty(std::string engine) { return search::SearchResponse{.Engine = std::move(engine)}; }
  static Outcome error(std::string text) { return fail(std::move(text)); }

  std::string_view Name() const override { return name_; }
  Result<search::SearchResponse> Search(const Context& ctx, std::string_view query) const override {
    return SearchWithOpts(ctx, query, {});
  }
  Result<search::SearchResponse> SearchWithOpts(const Context& ctx, std::string_view,
                                                const search::SearchOpts& opts) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back({opts, ctx.deadline()});
    Outcome next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }

  struct Call {
    search::SearchOpts opts;
    std::optional<Context::Clock::time_point> deadline;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::deque<Outcome> script_;
  mutable std::vector<Call> calls_;
};

}  // namespace quenlo::testing
