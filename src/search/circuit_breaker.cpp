/*
 * Keeps the failure count and state that decide whether a provider may be called. IsOpen moves an
 * open breaker to half-open, while recordSuccess and recordFailure move it to closed or open. All
 * of them work on state_ under mu_, and time comes from the injected clock.
 */
#include "search/circuit_breaker.h"

#include <algorithm>

namespace quenlo::search {

std::string_view String(CircuitState state) {
  switch (state) {
    case CircuitState::Closed: return "closed";
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "half-open";
  }
  return "unknown";
}

ProviderWithCircuit::ProviderWithCircuit(std::shared_ptr<const Provider> provider,
                                         CircuitSettings settings,
                                         std::vector<std::string> categories,
                                         std::shared_ptr<const Clock> clock)
    : provider_(std::move(provider)),
      settings_(settings),
      categories_(std::move(categories)),
      clock_(std::move(clock)) {}

bool ProviderWithCircuit::serves(std::string_view category) const {
  return categories_.empty() ||
         std::find(categories_.begin(), categories_.end(), category) != categories_.end();
}

bool ProviderWithCircuit::IsOpen() {
  std::lock_guard lock(mu_);
  if (state_.State != CircuitState::Open) return false;
  // The comparison is strict, so with a reset time-out of 30 s the breaker is still open at
  // exactly 30 s.
  if (state_.LastFailureAt && clock_->now() - *state_.LastFailureAt > settings_.ResetTimeout) {
    state_.State = CircuitState::HalfOpen;
    return false;
  }
  return true;
}

void ProviderWithCircuit::recordSuccess() {
  std::lock_guard lock(mu_);
  // LastFailureAt may keep its old value, since IsOpen reads it only in the open state and
  // recordFailure renews it before opening.
  state_.State = CircuitState::Closed;
  state_.Failures = 0;
}

CircuitSnapshot ProviderWithCircuit::recordFailure() {
  std::lock_guard lock(mu_);
  // The count is not reset on opening, so one failure while half-open re-opens at once.
  ++state_.Failures;
  // A call that was let through earlier may fail when the breaker is already open; this then
  // restarts the time-out.
  state_.LastFailureAt = clock_->now();
  if (state_.Failures >= settings_.FailureThreshold) state_.State = CircuitState::Open;
  return state_;
}

CircuitSnapshot ProviderWithCircuit::snapshot() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the live state may have moved on by the time the caller
  // reads it.
  return state_;
}

}  // namespace quenlo::search
