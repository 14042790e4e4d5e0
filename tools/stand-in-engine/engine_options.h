// The engine's command line, parsed the way llama-server parses it: known flags only, each with
// its value checked, the access key also taken from LLAMA_API_KEY when the flag is absent.
#pragma once

#include "settings.h"

#include <expected>
#include <string>
#include <vector>

namespace stand_in {

struct EngineOptions {
  std::string executable;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string models_dir;
  std::string models_preset;
  int models_max = 4;
  bool models_autoload = true;
  // Accepted access keys (the flag takes a comma-separated list); empty means no key is needed.
  std::vector<std::string> api_keys;
  std::string api_prefix;
  std::string slot_save_path;
  bool metrics = false;
  std::vector<std::string> loras;
  bool lora_init_without_apply = false;
  // Every flag that is handed on to model instances, under its preset key.
  Settings inherited;
};

// Parses argv (argv[0] included). The error text is what the engine prints before exiting.
std::expected<EngineOptions, std::string> parse_engine_options(const std::vector<std::string>& argv,
                                                               const char* api_key_env);

}  // namespace stand_in
