// An ordered set of engine settings (key = value), as read from the command line and the preset
// file. Order is kept so that what the model list shows reads like the file it came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stand_in {

class Settings {
 public:
  void set(std::string_view key, std::string_view value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    }
    entries_.emplace_back(key, value);
  }

  std::optional<std::string> get(std::string_view key) const {
    for (const auto& entry : entries_) {
      if (entry.first == key) return entry.second;
    }
    return std::nullopt;
  }

  long long get_int(std::string_view key, long long fallback) const {
    auto value = get(key);
    if (!value) return fallback;
    try {
      return std::stoll(*value);
    } catch (const std::exception&) {
      return fallback;
    }
  }

  double get_number(std::string_view key, double fallback) const {
    auto value = get(key);
    if (!value) return fallback;
    try {
      return std::stod(*value);
    } catch (const std::exception&) {
      return fallback;
    }
  }

  bool get_bool(std::string_view key, bool fallback) const {
    auto value = get(key);
    if (!value) return fallback;
    return *value == "1" || *value == "true" || *value == "on" || *value == "yes";
  }

  // Copies every entry of `other` over this one (later sources win).
  void merge(const Settings& other) {
    for (const auto& [key, value] : other.entries_) set(key, value);
  }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace stand_in
