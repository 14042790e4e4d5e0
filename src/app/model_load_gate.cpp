/*
 * Hands out one numbered claim at a time and keeps the model state in step with it under a single
 * mutex. Cancelling only signals the holder's context; the claim stays held until its owner
 * releases it, and that wakes those waiting in claim().
 */
#include "app/model_load_gate.h"

namespace quenlo::app {

ModelLoadGate::Rule ModelLoadGate::rule(Claimant wanting, std::optional<Claimant> holder) {
  if (!holder) return Rule::take;
  switch (wanting) {
    case Claimant::userSwitch:
      // The default model's wait only stands in for the user's choice until one is made.
      return *holder == Claimant::defaultLoad ? Rule::takeOver : Rule::refuse;
    case Claimant::restartReload:
      // Whatever load held the claim ran on the engine that is gone.
      return Rule::takeOver;
    case Claimant::defaultLoad:
    case Claimant::monitorReload:
      return Rule::refuse;
  }
  return Rule::refuse;
}

std::optional<ModelLoadGate::Claim> ModelLoadGate::claim(Claimant who, const std::string& target) {
  MutexLock lock(mu_);
  // The rule is asked again after each wake, since another claimant may have been faster: a user's
  // switch that waited for the default load is refused if a restart reload now holds the claim.
  while (!stopped_ && held_) {
    if (rule(who, held_->holder) == Rule::refuse) return std::nullopt;
    held_->ctx.cancel();
    released_.wait(lock.native());
  }
  if (stopped_) return std::nullopt;
  // Numbers start at 1 and grow with each grant, which lets release() and engineLost() recognise a
  // claim that is no longer the current one.
  held_ = Held{.id = ++claims_, .holder = who, .ctx = parent_.with_cancel()};
  model_.switching = true;
  model_.switchingTo = target;
  return Claim(this, held_->id, held_->ctx);
}

void ModelLoadGate::release(uint64_t id) {
  {
    MutexLock lock(mu_);
    // A stale number must not free a later holder's claim.
    if (!held_ || held_->id != id) return;
    held_.reset();
    model_.switching = false;
    model_.switchingTo.clear();
  }
  released_.notify_all();
}

bool ModelLoadGate::engineLost(uint64_t id) const {
  MutexLock lock(mu_);
  return held_ && held_->id == id && held_->engineLost;
}

void ModelLoadGate::loseEngine() {
  MutexLock lock(mu_);
  // Set before the test below, because the model is lost even when no load is running.
  model_.ready = false;
  if (!held_) return;
  held_->engineLost = true;
  held_->ctx.cancel();
}

void ModelLoadGate::stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
    if (held_) held_->ctx.cancel();
  }
  released_.notify_all();
}

bool ModelLoadGate::stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

ModelState ModelLoadGate::state() const {
  MutexLock lock(mu_);
  return model_;
}

void ModelLoadGate::setCurrent(std::string name) {
  MutexLock lock(mu_);
  model_.current = std::move(name);
}

void ModelLoadGate::setReady(bool ready) {
  MutexLock lock(mu_);
  model_.ready = ready;
}

void ModelLoadGate::setSwitchingTo(std::string name) {
  MutexLock lock(mu_);
  model_.switchingTo = std::move(name);
}

void ModelLoadGate::change(const std::function<void(ModelState&)>& change) {
  MutexLock lock(mu_);
  change(model_);
}

}  // namespace quenlo::app
