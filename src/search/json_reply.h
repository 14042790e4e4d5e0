// Reading the JSON answers of the search APIs into plain values, with the rules of a typed
// decoder: a missing or null member reads as empty, a member of the wrong type is an error
// (the first one met is reported, reading goes on), and bytes that are not UTF-8 inside
// strings become U+FFFD instead of failing the whole answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quenlo::search {

class ReplyReader {
 public:
  // The top-level object; null reads as an empty object.
  Result<nlohmann::json> parse(std::string_view body);

  std::string text(const nlohmann::json& object, std::string_view key);
  double number(const nlohmann::json& object, std::string_view key);
  // The members of a list of objects; null elements read as empty objects.
  std::vector<const nlohmann::json*> objects(const nlohmann::json& object, std::string_view key);

  // The first type error met, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
  void typeError(std::string_view key, std::string_view wanted, const nlohmann::json& value);

  std::optional<Error> error_;
};

}  // namespace quenlo::search
