/*
 * Turns a JSON body into plain values and remembers the first type error. A caller runs parse,
 * reads members through text, number and objects, and checks error() last, because a wrong type
 * yields an empty value and does not stop the reading. The pointers from objects lead into the
 * parsed root, which must outlive them.
 */
#include "search/json_reply.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace quenlo::search {

namespace {
// Used for a null root and null elements; at namespace scope, so pointers to it stay valid after
// the reader is gone.
const nlohmann::json kEmptyObject = nlohmann::json::object();
}

Result<nlohmann::json> ReplyReader::parse(std::string_view body) {
  nlohmann::json root;
  try {
    // The parser throws on invalid UTF-8 inside strings, so such bytes are replaced first; a valid
    // body is parsed as it is.
    root = utf8::is_valid(body) ? nlohmann::json::parse(body)
                                : nlohmann::json::parse(utf8::replace_invalid(body));
  } catch (const nlohmann::json::exception& error) {  // also a number too large ("1e400")
    return fail(error.what());
  }
  if (root.is_null()) return kEmptyObject;
  if (!root.is_object()) return failf("cannot read a JSON {} as an object", root.type_name());
  return root;
}

const nlohmann::json* ReplyReader::member(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

void ReplyReader::typeError(std::string_view key, std::string_view wanted,
                            const nlohmann::json& value) {
  // Later mismatches are dropped; a message reads like "field score: expected number, got string".
  if (!error_) error_ = Error(fmt::format("field {}: expected {}, got {}", key, wanted, value.type_name()));
}

std::string ReplyReader::text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) {
    typeError(key, "string", *value);
    return {};
  }
  return value->get<std::string>();
}

double ReplyReader::number(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return 0;
  if (!value->is_number()) {
    typeError(key, "number", *value);
    return 0;
  }
  return value->get<double>();
}

std::vector<const nlohmann::json*> ReplyReader::objects(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return {};
  if (!value->is_array()) {
    typeError(key, "array", *value);
    return {};
  }
  std::vector<const nlohmann::json*> items;
  for (const auto& item : *value) {
    if (item.is_null()) {
      items.push_back(&kEmptyObject);
    } else if (item.is_object()) {
      items.push_back(&item);
    } else {
      // The element is left out, so the list can be shorter than the array.
      typeError(key, "array of objects", item);
    }
  }
  return items;
}

}  // namespace quenlo::search
