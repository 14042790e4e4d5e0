// The one place where page methods wait for start-up: a method bound with bindRunning takes the
// running record (running.h) before the call's arguments,
//   bindRunning(d, running, "RenameConversation",
//               [&](const Running& r, const std::string& id, const std::string& title) { ... });
// and until start-up has published the record the call is refused with `refusal`. A method that
// returns nothing then does nothing, and one that returns a plain value gives its empty value
// (false, an empty list).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/guard_texts.h"
#include "app/running.h"
#include "bridge/method_binding.h"

namespace quenlo::app {
namespace detail {

template <typename R, typename... Args>
std::function<R(Args...)> whenRunning(const RunningRecord& record, std::function<R(const Running&, Args...)> method,
                                      std::string refusal) {
  return [&record, method = std::move(method), refusal = std::move(refusal)](Args... args) -> R {
    const Running* running = record.get();
    if (running != nullptr) return method(*running, std::forward<Args>(args)...);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_same_v<R, Status> || bridge::detail::is_result<R>::value) {
      return fail(refusal);
    } else {
      return R{};
    }
  };
}

}  // namespace detail

template <typename F>
void bindRunning(bridge::Dispatcher& dispatcher, const RunningRecord& record, std::string name, F method,
                 std::string_view refusal = kNotReady) {
  bridge::bind_method(dispatcher, std::move(name),
                      detail::whenRunning(record, std::function(std::move(method)), std::string(refusal)));
}

}  // namespace quenlo::app
