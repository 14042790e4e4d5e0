// Runs a function when the scope ends, on every path out of it.
#pragma once

#include <utility>

namespace quenlo {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F onExit) : onExit_(std::move(onExit)) {}
  ~ScopeExit() { onExit_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F onExit_;
};

}  // namespace quenlo
