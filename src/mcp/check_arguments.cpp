// A light check of a model's tool arguments against the tool's input schema, before the call
// goes out: the mistakes models make (a missing member, a number as text, a value outside the
// choices), said so that the model can correct them. Anything the check does not know is left
// to the server.
#include <fmt/format.h>

#include "mcp/mcp_servers.h"

namespace quenlo::mcp {
namespace {

using nlohmann::json;

bool hasType(const json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    return value.is_number_integer() || (value.is_number_float() && value.get<double>() == static_cast<double>(static_cast<int64_t>(value.get<double>())));
  }
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return true;  // a type this check does not know
}

// The type names the schema allows: one, a list, or none (anything goes).
std::vector<std::string> allowedTypes(const json& schema) {
  std::vector<std::string> types;
  auto type = schema.find("type");
  if (type == schema.end()) return types;
  if (type->is_string()) types.push_back(type->get<std::string>());
  if (type->is_array()) {
    for (const json& item : *type) {
      if (item.is_string()) types.push_back(item.get<std::string>());
    }
  }
  return types;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
  return text;
}

Status checkValue(const json& schema, const json& value, const std::string& where) {
  if (!schema.is_object()) return {};
  const auto types = allowedTypes(schema);
  if (!types.empty() && std::none_of(types.begin(), types.end(), [&](const std::string& t) { return hasType(value, t); })) {
    return failf("{} must be of type {}, not {}", where, joined(types, " or "), value.type_name());
  }
  if (auto choices = schema.find("enum"); choices != schema.end() && choices->is_array()) {
    if (std::find(choices->begin(), choices->end(), value) == choices->end()) {
      std::vector<std::string> listed;
      for (const json& choice : *choices) listed.push_back(choice.dump());
      return failf("{} must be one of {}, not {}", where, joined(listed, ", "), value.dump());
    }
  }
  return {};
}

}  // namespace

Status CheckArguments(const json& schema, const json& arguments) {
  if (!arguments.is_object()) return failf("the arguments must be a JSON object, not {}", arguments.type_name());
  if (!schema.is_object()) return {};
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    std::vector<std::string> missing;
    for (const json& name : *required) {
      if (name.is_string() && !arguments.contains(name.get<std::string>())) missing.push_back(name.get<std::string>());
    }
    if (!missing.empty()) return failf("missing required argument(s): {}", joined(missing, ", "));
  }
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return {};
  for (const auto& [name, value] : arguments.items()) {
    auto property = properties->find(name);
    if (property == properties->end()) {
      if (schema.value("additionalProperties", json(true)) == false) {
        return failf("unknown argument \"{}\"; the tool takes: {}", name, [&] {
          std::vector<std::string> names;
          for (const auto& [known, unused] : properties->items()) names.push_back(known);
          return joined(names, ", ");
        }());
      }
      continue;
    }
    if (auto checked = checkValue(*property, value, fmt::format("argument \"{}\"", name)); !checked) return checked;
  }
  return {};
}

}  // namespace quenlo::mcp
