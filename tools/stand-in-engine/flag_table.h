// The command-line flags this engine accepts: every flag the supervising program may pass, under
// all the spellings llama-server's help lists. Anything else is refused at start, as the real
// engine refuses it (notably --simple-io, which belongs to the command-line tool, not the server).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

enum class FlagValue { none, text, integer, number, choice };

struct FlagInfo {
  std::vector<std::string_view> names;
  FlagValue value = FlagValue::none;
  // Canonical setting name, as it appears in preset files (the long flag without dashes).
  std::string_view key;
  // For flags without a value: the value they set ("1" for switches, "0" for their negations).
  std::string_view implied = "1";
  std::vector<std::string_view> choices = {};
  // Router-level flags stay with the router; all others are handed on to every model instance.
  bool router_only = false;
};

// The flag with this spelling ("-c", "--ctx-size"), or nullptr.
const FlagInfo* find_flag(std::string_view name);

// The flag whose preset key or long spelling without dashes is this name, or nullptr.
const FlagInfo* find_flag_by_key(std::string_view key);

// Every flag's spellings, one flag per line, as `--help` lists them.
std::vector<std::string> help_lines();

// Switch settings are shown as bare flags ("--jinja") rather than "--key value".
bool is_switch_key(std::string_view key);

}  // namespace stand_in
