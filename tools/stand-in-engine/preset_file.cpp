/*
 * Turns INI text into settings, one set for the "[*]" section and one for each other section, in
 * file order. The parser goes line by line, remembers the section it is in and hands each pair to
 * store_setting, which maps the key to its flag. Lines and keys it can't use are logged and
 * skipped, so only a file that can't be opened is an error.
 */
#include "preset_file.h"

#include "engine_log.h"
#include "flag_table.h"

#include <fstream>
#include <sstream>

namespace stand_in {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string_view strip_comment(std::string_view text) {
  const auto mark = text.find_first_of("#;");
  return mark == std::string_view::npos ? text : text.substr(0, mark);
}

// Stores one "key = value" under the canonical key of its flag; negated switches store "0".
void store_setting(Settings& settings, std::string_view key, std::string_view value,
                   const std::string& origin, int line_number, KeyMode mode) {
  // Fault keys match no engine flag, so they are stored as written before the lookup could reject
  // them.
  if (mode == KeyMode::raw || key.starts_with(kFaultKeyPrefix)) {
    settings.set(key, value);
    return;
  }
  const FlagInfo* flag = find_flag_by_key(key);
  if (flag == nullptr) {
    log_line("srv    load_preset: {}:{}: unknown key '{}' ignored", origin, line_number, key);
    return;
  }
  // The flag's key names the positive switch, so the value is turned round: "true" on a negated
  // switch stores "0", and anything but 1, true or on stores "1".
  const bool negated = flag->value == FlagValue::none && flag->implied == "0";
  if (negated) {
    const bool on = value == "1" || value == "true" || value == "on";
    settings.set(flag->key, on ? "0" : "1");
    return;
  }
  settings.set(flag->key, value);
}

}  // namespace

PresetFile parse_preset_text(std::string_view text, const std::string& origin, KeyMode mode) {
  PresetFile preset;
  Settings* current = nullptr;
  std::istringstream lines{std::string(text)};
  std::string raw;
  int line_number = 0;
  while (std::getline(lines, raw)) {
    ++line_number;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name(trim(line.substr(1, line.size() - 2)));
      if (name == "*") {
        current = &preset.global;
      } else {
        preset.sections.push_back({name, {}});
        // Taken anew after each push_back, which may move the sections and leave older pointers
        // dangling.
        current = &preset.sections.back().settings;
      }
      continue;
    }
    const auto equals = line.find('=');
    // A pair above the first section header belongs nowhere and is skipped.
    if (equals == std::string_view::npos || current == nullptr) {
      log_line("srv    load_preset: {}:{}: line ignored: {}", origin, line_number, line);
      continue;
    }
    // Cut at the first equals sign, so a value may hold more of them. The comment goes before
    // trimming, which then removes the blanks in front of it.
    store_setting(*current, trim(line.substr(0, equals)), trim(strip_comment(line.substr(equals + 1))),
                  origin, line_number, mode);
  }
  return preset;
}

std::expected<PresetFile, std::string> read_preset_file(const std::string& path, KeyMode mode) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("failed to open preset file: " + path);
  std::ostringstream content;
  content << file.rdbuf();
  return parse_preset_text(content.str(), path, mode);
}

}  // namespace stand_in
