/*
 * Collects tasks from any thread under a mutex and runs them in batches from a GLib idle source.
 */
#include "desktop/main_thread.h"

#include <glib.h>

namespace quenlo::desktop {

bool MainThread::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::runQueued, this, nullptr);
  }
  return true;
}

int MainThread::runQueued(void* self) {
  auto& thread = *static_cast<MainThread*>(self);
  std::deque<std::function<void()>> batch;
  {
    // The lock covers only the swap, so a running task can post again; clearing scheduled_ lets
    // that post add a new source, even inside a dialog's nested loop.
    std::lock_guard lock(thread.mutex_);
    batch.swap(thread.queue_);
    thread.scheduled_ = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void MainThread::end() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  // Destroying the tasks breaks their promises, which wakes every waiting call().
}

}  // namespace quenlo::desktop
