/*
 * Sends warm-up jobs one at a time on a background task and remembers the key of the prompt that
 * counts as warm. A request during a run only replaces the waiting job, which run() picks up when
 * the current send ends. The mutex guards the shared fields but is not held while sending, so
 * yield() can cancel a running job.
 */
#include "chat/prompt_warmup.h"

#include <chrono>

#include "common/log.h"

namespace quenlo::chat {

PromptWarmup::~PromptWarmup() {
  // Cancelling before waiting keeps shutdown short, and the task must end before the members it
  // uses are destroyed.
  yield({});
  tasks_.wait();
}

void PromptWarmup::request(Job job) {
  std::lock_guard lock(mutex_);
  if (running_) {
    next_ = std::move(job);
    return;
  }
  if (job.key == warmKey_) return;
  warmKey_ = job.key;
  running_ = Context::background().with_cancel();
  tasks_.launch("prompt warm-up", [this, job = std::move(job), ctx = *running_]() mutable { run(std::move(job), ctx); });
}

void PromptWarmup::forget() {
  std::lock_guard lock(mutex_);
  warmKey_.clear();
}

void PromptWarmup::run(Job job, Context ctx) {
  for (;;) {
    auto started = std::chrono::steady_clock::now();
    Status sent = job.send(ctx);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::lock_guard lock(mutex_);
    if (sent) {
      log::info("[chat] system prompt warmed in the engine's cache", {{"ms", took.count()}});
    } else if (!ctx.done()) {
      log::warn("[chat] system prompt warm-up failed", {log::err(sent.error())});
      // yield() or forget() may have changed the key during the send, and a newer key must stay.
      if (warmKey_ == job.key) warmKey_.clear();  // a later request tries again
    }
    if (!next_ || next_->key == warmKey_) {
      next_.reset();
      running_.reset();
      return;
    }
    job = std::move(*next_);
    next_.reset();
    warmKey_ = job.key;
    ctx = Context::background().with_cancel();
    running_ = ctx;
  }
}

void PromptWarmup::yield(const std::string& key) {
  std::lock_guard lock(mutex_);
  next_.reset();
  if (running_) running_->cancel();
  warmKey_ = key;
}

void PromptWarmup::wait() { tasks_.wait(); }

}  // namespace quenlo::chat
