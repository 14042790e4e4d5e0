// Who may load a model right now, and the model state the page sees.
//
// Model state (one record, one lock, so every status read is a consistent snapshot):
//   idle {current, ready}  ──claim(target)──▶  loading {switching, switchingTo = target}
//   loading ──claim released──▶ idle {current and ready as the load left them}
// Every load of a model holds the one Claim while it runs: the user's switch, the default model
// at start-up and its background wait, the reload after an engine restart, the monitor's reload
// of a crashed model, the switch away from a deleted model. Who gets the claim while it is held
// is decided in one place (`rule`): a user's switch overtakes the default model's wait, the
// reload after a restart cancels whatever load ran on the lost engine and waits for it to end,
// everything else is refused.
//
// Engine loss: when the engine process is gone, the model is marked not ready and the running
// claim is cancelled at once and marked "engine lost", so a switch ends with "crashed" instead
// of waiting out its time-out on an engine that no longer has its load.
//
// Threads: every member may be called from any thread. `claim` blocks its caller while a
// weaker claim it cancelled winds down; nothing else blocks. No callback runs under the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/thread_annotations.h"

namespace quenlo::app {

// The model as the page sees it.
struct ModelState {
  std::string current;
  bool ready = false;
  bool switching = false;
  std::string switchingTo;

  bool operator==(const ModelState&) const = default;
};

enum class Claimant { userSwitch, defaultLoad, restartReload, monitorReload };

class ModelLoadGate {
 public:
  class Claim;
  // take: nobody holds the claim. takeOver: the holder is cancelled, and the claim follows once
  // it ends. refuse: the holder keeps it.
  enum class Rule { take, takeOver, refuse };
  static Rule rule(Claimant wanting, std::optional<Claimant> holder);

  // Every claim's context derives from `parent`: its end ends every load.
  explicit ModelLoadGate(Context parent) : parent_(std::move(parent)) {}
  ModelLoadGate(const ModelLoadGate&) = delete;
  ModelLoadGate& operator=(const ModelLoadGate&) = delete;

  // The claim for loading `target`, marked as switching to it; nullopt when the rule refuses or
  // the gate is stopped. A takeover waits here until the cancelled holder has let go.
  std::optional<Claim> claim(Claimant who, const std::string& target) EXCLUDES(mu_);
  // The engine process is gone: the model is not ready and the running claim ends.
  void loseEngine() EXCLUDES(mu_);
  // No claim is granted any more; the running one is cancelled and waiters wake. Idempotent.
  void stop() EXCLUDES(mu_);
  bool stopped() const EXCLUDES(mu_);

  ModelState state() const EXCLUDES(mu_);
  void setCurrent(std::string name) EXCLUDES(mu_);
  void setReady(bool ready) EXCLUDES(mu_);
  // The model a running claim now loads (a rollback loads the previous one).
  void setSwitchingTo(std::string name) EXCLUDES(mu_);
  // Reads and changes the state in one step; `change` must not call back into the gate.
  void change(const std::function<void(ModelState&)>& change) EXCLUDES(mu_);

 private:
  struct Held {
    uint64_t id = 0;
    Claimant holder = Claimant::userSwitch;
    Context ctx;
    bool engineLost = false;
  };

  void release(uint64_t id) EXCLUDES(mu_);
  bool engineLost(uint64_t id) const EXCLUDES(mu_);

  const Context parent_;
  mutable Mutex mu_;
  ModelState model_ GUARDED_BY(mu_);
  std::optional<Held> held_ GUARDED_BY(mu_);
  uint64_t claims_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::condition_variable released_;  // with mu_: the claim was let go, or the gate stopped
};

// Held while a model loads; released (and waiters woken) when it goes. Its context ends when
// the gate stops, when a stronger claimant overtakes it, or when the engine is lost.
class ModelLoadGate::Claim {
 public:
  Claim(Claim&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)), id_(other.id_), ctx_(std::move(other.ctx_)) {}
  Claim& operator=(Claim&&) = delete;
  ~Claim() { release(); }
  // Lets go before the end of the claim's scope; nothing after this.
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->release(id_);
  }
  const Context& ctx() const { return ctx_; }
  // Whether the engine process died while this claim held it.
  bool engineLost() const { return gate_ && gate_->engineLost(id_); }

 private:
  friend class ModelLoadGate;
  Claim(ModelLoadGate* gate, uint64_t id, Context ctx) : gate_(gate), id_(id), ctx_(std::move(ctx)) {}
  ModelLoadGate* gate_;
  uint64_t id_;
  Context ctx_;
};

}  // namespace quenlo::app
