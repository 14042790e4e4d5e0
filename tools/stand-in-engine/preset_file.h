// Reader of the router's preset file: an INI file with an optional global section "[*]" and one
// section per model, "key = value" lines whose keys are the engine's long flag names. Like the
// real engine, "#" or ";" anywhere in a value starts a comment, so a path holding them is cut.
#pragma once

#include "settings.h"

#include <expected>
#include <string>
#include <vector>

namespace stand_in {

struct PresetSection {
  std::string name;
  Settings settings;
};

struct PresetFile {
  Settings global;
  std::vector<PresetSection> sections;
};

// Keys that start with this prefix are faults for the stand-in; the real engine has no such keys.
inline constexpr std::string_view kFaultKeyPrefix = "stand-in-";

// engine_keys: keys must name engine flags (the preset file); raw: any key (the faults file).
enum class KeyMode { engine_keys, raw };

PresetFile parse_preset_text(std::string_view text, const std::string& origin,
                             KeyMode mode = KeyMode::engine_keys);

std::expected<PresetFile, std::string> read_preset_file(const std::string& path,
                                                        KeyMode mode = KeyMode::engine_keys);

}  // namespace stand_in
