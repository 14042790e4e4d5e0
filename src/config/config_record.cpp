// The record's JSON form, driven by the single key list in config_fields.def, and the
// migration of the older thinking keys.
#include <limits>
#include <type_traits>
#include <variant>

#include "common/json_text.h"
#include "config/config.h"
#include "config/parse_json.h"

namespace quenlo::config {
namespace {

using Json = nlohmann::ordered_json;

using MemberPointer = std::variant<Text Config::*, Flag Config::*, Int Config::*, Real Config::*,
                                   TriState Config::*, TextList Config::*>;

// Ties a JSON key to the member that stores it. The variant keeps the member's exact type, so
// visiting it selects the matching assign or to_value overload at compile time; a new kind of
// member needs both overloads and an entry in MemberPointer.
struct Field {
  std::string_view key;
  MemberPointer member;
};

// The include expands the macro for each entry of the key list, and # turns the member's own token
// into the key text, so the two cannot drift apart. ToJson and FromJson both walk this table.
const Field kFields[] = {
#define QUENLO_CONFIG_FIELD(kind, key, fallback) {#key, &Config::key},
#include "config/config_fields.def"
#undef QUENLO_CONFIG_FIELD
};

// "string", or "number 8080.5" so the offending value is visible.
std::string describe(const Json& value) {
  if (value.is_number()) return "number " + json_text::write(value);
  return value.type_name();
}

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected,
                                  const Json& value) {
  return failf("field \"{}\": expected {}, got {}", key, expected, describe(value));
}

Status assign(std::string_view key, const Json& value, Text& out) {
  if (!value.is_string()) return wrong_type(key, "a string", value);
  out = value.get<std::string>();
  return {};
}

Status assign(std::string_view key, const Json& value, Flag& out) {
  if (!value.is_boolean()) return wrong_type(key, "a boolean", value);
  out = value.get<bool>();
  return {};
}

// The parser stores negative integers as signed and the others as unsigned, so -1 takes the first
// branch and 40 the second.
Status assign(std::string_view key, const Json& value, Int& out) {
  // Numbers written with a fraction or exponent, or beyond 64 bits, are not integers.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  // 9223372036854775807 still fits; one more would turn negative in the cast, so it is refused
  // instead.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
    out = static_cast<Int>(value.get<std::uint64_t>());
    return {};
  }
  return wrong_type(key, "a 64-bit integer", value);
}

Status assign(std::string_view key, const Json& value, Real& out) {
  if (!value.is_number()) return wrong_type(key, "a number", value);
  out = value.get<double>();
  return {};
}

// Null clears whatever the base record held, which differs from an absent key. FromJson passes
// null on to this overload alone.
Status assign(std::string_view key, const Json& value, TriState& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_boolean()) return wrong_type(key, "a boolean or null", value);
  out = value.get<bool>();
  return {};
}

Status assign(std::string_view key, const Json& value, TextList& out) {
  if (!value.is_array()) return wrong_type(key, "an array of strings", value);
  // Collected aside, so a wrong item halfway leaves the old list intact. An empty array is valid
  // and empties the list.
  TextList items;
  for (const Json& item : value) {
    // Reports the item rather than the array: ["a", 5] fails with "got number 5".
    if (!item.is_string()) return wrong_type(key, "an array of strings", item);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Json to_value(const Text& text) { return text; }
Json to_value(Flag flag) { return flag; }
Json to_value(Int number) { return number; }
Json to_value(Real number) { return number; }
// Null reads back as unset, so a save and a load keep "unset" distinct from false.
Json to_value(const TriState& state) { return state ? Json(*state) : Json(nullptr); }
Json to_value(const TextList& items) { return items; }

}  // namespace

Config DefaultConfig() { return Config{}; }

Json ToJson(const Config& config) {
  Json object = Json::object();
  for (const Field& field : kFields) {
    std::visit([&](auto member) { object[std::string(field.key)] = to_value(config.*member); },
               field.member);
  }
  return object;
}

// The base is taken by value, so when a later key fails, the members already assigned are
// discarded with it and the caller never sees a half-decoded record.
Result<Config> FromJson(const Json& value, Config base) {
  if (value.is_null()) return base;
  if (!value.is_object()) return failf("expected a JSON object, got {}", describe(value));
  for (const Field& field : kFields) {
    auto found = value.find(field.key);
    if (found == value.end()) continue;
    Status assigned = std::visit(
        [&](auto member) -> Status {
          // A null leaves an ordinary member as it is, as if the key were absent; only a
          // tri-state has a null of its own.
          if (found->is_null() && !std::is_same_v<decltype(member), TriState Config::*>) return {};
          return assign(field.key, *found, base.*member);
        },
        field.member);
    if (!assigned) return std::unexpected(assigned.error());
  }
  return base;
}

// Expects a record already decoded from the same text, since it reads the older members from it.
// Text that does not parse counts as having no reasoning key.
void migrateLegacyThinking(Config& config, std::string_view raw) {
  Result<Json> object = parseJsonText(raw);
  // Presence alone decides: even a null reasoning key stops the migration.
  if (object && object->is_object() && object->contains("reasoning")) return;
  // The disabled flag wins over the switch: disabled with "think" gives "off", while enabled with
  // an empty switch gives "auto".
  if (!config.thinking_enabled) {
    config.reasoning = "off";
  } else if (config.thinking_soft_switch == "think") {
    config.reasoning = "on";
  } else if (config.thinking_soft_switch == "no_think") {
    config.reasoning = "off";
  } else {
    config.reasoning = "auto";
  }
}

}  // namespace quenlo::config
