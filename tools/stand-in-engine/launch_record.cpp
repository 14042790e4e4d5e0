#include "launch_record.h"

#include "engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace stand_in {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Every variable whose name is PATH in any letter case: exactly one should reach the engine.
nlohmann::json path_variables(char** environment) {
  nlohmann::json found = nlohmann::json::array();
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals != 4) continue;
    if (strncasecmp(text.data(), "PATH", 4) == 0) found.push_back(std::string(text));
  }
  return found;
}

}  // namespace

void append_launch_record(const std::string& record_path, const std::vector<std::string>& argv,
                          char** environment) {
  std::error_code ignored;
  nlohmann::ordered_json record = {
      {"argv", argv},
      {"cwd", std::filesystem::current_path(ignored).string()},
      {"PATH", env_or_empty("PATH")},
      {"LD_LIBRARY_PATH", env_or_empty("LD_LIBRARY_PATH")},
      {"path_variables", path_variables(environment)},
      {"llama_api_key_set", std::getenv("LLAMA_API_KEY") != nullptr},
      {"pid", getpid()},
  };
  const std::string line = record.dump() + "\n";
  // O_APPEND keeps each line whole even when two engines start at the same moment.
  int fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log_line("stand-in: cannot write launch record '{}': {}", record_path, std::strerror(errno));
  }
  if (fd >= 0) close(fd);
}

}  // namespace stand_in
