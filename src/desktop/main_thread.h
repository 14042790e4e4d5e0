// Hands work to the GTK main loop from any thread. GTK may only be touched from the thread that
// runs its loop; every window, tray and dialog call goes through here.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace quenlo::desktop {

class MainThread {
 public:
  // Queues `task` for the main loop; false once the loop has ended (the task is dropped).
  bool post(std::function<void()> task);

  // Runs `task` on the main loop and waits for its answer; nullopt once the loop has ended
  // or when it ends before the task ran.
  template <typename T>
  std::optional<T> call(std::function<T()> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    if (!post([promise, task = std::move(task)] { promise->set_value(task()); })) return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {  // dropped unrun by end()
      return std::nullopt;
    }
  }

  // After the loop has ended: refuses new work and drops what is queued, releasing waiters.
  void end();

 private:
  static int runQueued(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool ended_ = false;
};

}  // namespace quenlo::desktop
