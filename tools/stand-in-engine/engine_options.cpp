/*
 * Turns the command line into EngineOptions in one pass from left to right. Each argument is
 * looked up in the flag table, its value is taken from the next argument or from the flag's
 * implied one, checked against the flag's kind and stored by apply(). The first unknown flag,
 * absent value or invalid value ends the parse with an error text, and the options gathered so far
 * are dropped.
 */
#include "engine_options.h"

#include "flag_table.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

namespace stand_in {
namespace {

// The whole text must be consumed: "-1" passes, while "12k", "+5", the empty string and a number
// too large for long long fail.
bool is_integer(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_number(std::string_view text) {
  try {
    // stod() stops at the first character it can't use, so "0.5x" gives used 3 for 4 characters
    // and is refused. It throws when there is no number or the value is out of range.
    size_t used = 0;
    std::stod(std::string(text), &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

std::expected<void, std::string> check_value(const FlagInfo& flag, std::string_view name,
                                             std::string_view value) {
  bool valid = true;
  switch (flag.value) {
    case FlagValue::integer: valid = is_integer(value); break;
    case FlagValue::number: valid = is_number(value); break;
    case FlagValue::choice: valid = std::ranges::find(flag.choices, value) != flag.choices.end(); break;
    default: break;
  }
  if (valid) return {};
  return std::unexpected(
      fmt::format("error while handling argument \"{}\": invalid value: {}", name, value));
}

std::vector<std::string> split_keys(std::string_view text) {
  std::vector<std::string> keys;
  size_t start = 0;
  // Empty pieces are dropped, so "a,,b" gives "a" and "b". The last piece moves start to size + 1,
  // which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) keys.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return keys;
}

// Router-level flags land in named fields; the rest are settings for model instances.
void apply(EngineOptions& options, const FlagInfo& flag, const std::string& value) {
  const std::string_view key = flag.key;
  if (key == "models-dir") options.models_dir = value;
  else if (key == "models-preset") options.models_preset = value;
  else if (key == "models-max") options.models_max = std::stoi(value);
  else if (key == "models-autoload") options.models_autoload = value == "1";
  else if (key == "port") options.port = std::stoi(value);
  else if (key == "host") options.host = value;
  else if (key == "api-key") options.api_keys = split_keys(value);
  else if (key == "api-prefix") options.api_prefix = value;
  else if (key == "slot-save-path") options.slot_save_path = value;
  else if (key == "metrics") options.metrics = true;
  else if (key == "lora") options.loras.push_back(value);
  else if (key == "lora-init-without-apply") options.lora_init_without_apply = true;
  // --lora can be repeated, so its values gather in loras and not under a single key.
  if (!flag.router_only && key != "lora") options.inherited.set(key, value);
}

}  // namespace

std::expected<EngineOptions, std::string> parse_engine_options(const std::vector<std::string>& argv,
                                                               const char* api_key_env) {
  EngineOptions options;
  if (!argv.empty()) options.executable = argv.front();
  // Set before the loop, so that an --api-key flag replaces these keys instead of adding to them.
  if (api_key_env != nullptr && *api_key_env != '\0') options.api_keys = split_keys(api_key_env);

  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& name = argv[i];
    const FlagInfo* flag = find_flag(name);
    if (flag == nullptr) return std::unexpected(fmt::format("error: invalid argument: {}", name));
    std::string value(flag->implied);
    if (flag->value != FlagValue::none) {
      if (i + 1 >= argv.size()) {
        return std::unexpected(
            fmt::format("error while handling argument \"{}\": expected value for argument", name));
      }
      // The next argument is taken whatever it looks like, so "--reasoning-budget -1" works; ++i
      // keeps the loop from parsing it as a flag.
      value = argv[++i];
      if (auto checked = check_value(*flag, name, value); !checked) {
        return std::unexpected(checked.error());
      }
    }
    apply(options, *flag, value);
  }
  return options;
}

}  // namespace stand_in
