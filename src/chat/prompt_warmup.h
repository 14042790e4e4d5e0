// Keeps the engine's prompt cache warm with the system prompt the next request starts with.
// The built-in prompt is about 1,350 tokens, so without this the first message after every
// model load or prompt change waits for all of them to be processed; the engine keeps the
// processed prefix of its last request, so one request with that prefix, sent in the
// background as soon as the prompt is known, takes the wait away from the user.
//
// Threads: request() and yield() come from any thread and return at once; a warm-up runs on a
// thread of its own, one at a time. A prompt asked for while one is being warmed is warmed
// next (only the newest). A user's request yields: the running warm-up is cancelled, as the
// user's request caches the same prefix itself and must not share the engine with it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/tasks.h"

namespace quenlo::chat {

class PromptWarmup {
 public:
  // Sends one warm-up request for a prompt; `key` names everything the prompt depends on.
  struct Job {
    std::string key;
    std::function<Status(const Context&)> send;
  };

  ~PromptWarmup();

  // Warms `job.key` unless it is warm already or being warmed.
  void request(Job job);
  // The engine's cache is gone (a model was loaded): nothing counts as warm any more.
  void forget();
  // A user's request for `key` goes out now: nothing of ours runs beside it, and `key` counts as
  // warm once it has been sent.
  void yield(const std::string& key);
  // Waits until no warm-up runs (shut-down and tests).
  void wait();

 private:
  void run(Job job, Context ctx);

  std::mutex mutex_;
  std::string warmKey_;             // warmed, or being warmed; guarded by mutex_
  std::optional<Job> next_;         // guarded by mutex_
  std::optional<Context> running_;  // the running warm-up's context; guarded by mutex_
  TaskGroup tasks_;
};

}  // namespace quenlo::chat
