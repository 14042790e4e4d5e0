// Typed registration of page methods, so the application writes
//   bind_method(dispatcher, "RenameConversation", [&](const std::string& id, const std::string& title) {
//     return service.rename(id, title);  // Status
//   });
// and gets the argument reading, the argument count check and the result conversion for free.
// Arguments are read with arg<T>(args, i); a missing or mistyped argument throws ArgumentError,
// which the dispatcher turns into "<method>: invalid arguments: argument 2: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "common/error.h"

namespace quenlo::bridge {

// A call's arguments do not fit the method.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

// The JSON kind a plain C++ type needs, or nullptr when the type's own from_json decides.
// nlohmann would otherwise turn true into 1 and 2.5 into 2 without complaint.
template <typename T>
const char* required_kind(const nlohmann::ordered_json& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value.is_boolean() ? nullptr : "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return value.is_number_integer() ? nullptr : "an integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return value.is_number() ? nullptr : "a number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.is_string() ? nullptr : "a string";
  } else {
    return nullptr;
  }
}

// Whether an integer argument fits T; nlohmann would otherwise wrap 2^32 into an int as 0.
template <typename T>
bool fits(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return std::in_range<T>(value.get<std::uint64_t>());
  return std::in_range<T>(value.get<std::int64_t>());
}

}  // namespace detail

// Argument `index` (counted from 0) as T. std::optional<T> accepts a missing or null argument.
template <typename T>
T arg(const nlohmann::ordered_json& args, std::size_t index) {
  if constexpr (detail::is_optional<T>::value) {
    if (index >= args.size() || args[index].is_null()) return std::nullopt;
    return arg<typename T::value_type>(args, index);
  } else {
    if (index >= args.size()) {
      throw ArgumentError(fmt::format("argument {} is missing", index + 1));
    }
    const auto& value = args[index];
    if (const char* kind = detail::required_kind<T>(value)) {
      throw ArgumentError(
          fmt::format("argument {} must be {}, not {}", index + 1, kind, value.type_name()));
    }
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (!detail::fits<T>(value)) {
        throw ArgumentError(fmt::format("argument {} must be an integer from {} to {}, not {}", index + 1,
                                        std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                        value.dump()));
      }
    }
    try {
      return value.template get<T>();
    } catch (const nlohmann::json::exception& e) {
      throw ArgumentError(fmt::format("argument {}: {}", index + 1, e.what()));
    }
  }
}

namespace detail {

// A method's return value as the call's result: nothing gives null, an error stays an error.
template <typename R>
Result<nlohmann::ordered_json> to_result(R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, Status>) {
    if (!value) return std::unexpected(value.error());
    return nullptr;
  } else if constexpr (is_result<V>::value) {
    if (!value) return std::unexpected(value.error());
    return nlohmann::ordered_json(std::move(*value));
  } else {
    return nlohmann::ordered_json(std::forward<R>(value));
  }
}

template <typename R, typename... Args, std::size_t... I>
Result<nlohmann::ordered_json> invoke(const std::function<R(Args...)>& function,
                                      const nlohmann::ordered_json& args,
                                      std::index_sequence<I...>) {
  // Braced initialisation reads the arguments left to right, so the first bad one is reported.
  std::tuple<std::decay_t<Args>...> values{arg<std::decay_t<Args>>(args, I)...};
  if constexpr (std::is_void_v<R>) {
    std::apply(function, std::move(values));
    return nullptr;
  } else {
    return to_result(std::apply(function, std::move(values)));
  }
}

template <typename R, typename... Args>
Dispatcher::Method make_method(std::function<R(Args...)> function) {
  return [function = std::move(function)](const nlohmann::ordered_json& args) {
    if (args.size() > sizeof...(Args)) {
      throw ArgumentError(
          fmt::format("expected {} arguments, got {}", sizeof...(Args), args.size()));
    }
    return invoke(function, args, std::index_sequence_for<Args...>{});
  };
}

}  // namespace detail

// Registers a callable (a lambda without auto parameters, or a function) whose parameters are
// read from the call's arguments in order and whose result becomes the call's result: void
// and a successful Status give null, a Result gives its value or its error, anything else is
// converted with nlohmann's to_json.
template <typename F>
void bind_method(Dispatcher& dispatcher, std::string name, F function) {
  dispatcher.add(std::move(name), detail::make_method(std::function(std::move(function))));
}

}  // namespace quenlo::bridge
