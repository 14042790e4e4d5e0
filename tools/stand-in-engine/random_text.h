// Random letters and digits, the alphabet of the real engine's completion and tool-call ids.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace stand_in {

inline std::string random_alphanumeric(size_t length) {
  static thread_local std::mt19937 generator{std::random_device{}()};
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string text(length, ' ');
  for (auto& c : text) c = kAlphabet[pick(generator)];
  return text;
}

}  // namespace stand_in
