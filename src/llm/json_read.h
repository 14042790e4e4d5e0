// Reading optional members of the engine's JSON: a missing or null member leaves the target
// as it is; a member of the wrong type throws, which the callers turn into "undecodable".
#pragma once

#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace quenlo::llm {

// Whether a JSON number fits the integer type T. Converting one that does not would wrap it, or
// for a fractional number be undefined behaviour.
template <typename T>
bool fits_integer(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return std::in_range<T>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::in_range<T>(value.get<std::int64_t>());
  const double number = value.get<double>();
  // max + 1 is a power of two, exact as a double, unlike max itself for 64-bit types.
  return number >= static_cast<double>(std::numeric_limits<T>::min()) &&
         number < static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
}

template <typename T>
void read_member(const nlohmann::ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (it->is_number() && !fits_integer<T>(*it)) {
      throw nlohmann::ordered_json::out_of_range::create(406, std::string("number out of range: ") + key, &*it);
    }
  }
  it->get_to(out);
}

}  // namespace quenlo::llm
