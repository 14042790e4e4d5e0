// Test fixture: runs the stand-in engine as a child process on a free loopback port, in a
// temporary work folder of its own, and gives tests what they need around it: an HTTP client,
// the engine's output, its launch records (STAND_IN_RECORD), its exit status, and helpers that
// write model files, the preset file and the faults file. Reusable by every suite that needs an
// engine (supervision, client, chat).
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::testing {

// A chat template that offers tools (the stand-in then answers search requests with tool calls).
inline constexpr std::string_view kToolChatTemplate =
    "{%- if tools %}<|im_start|>system\n# Tools{%- endif %}{%- for message in messages %}<|im_start|>"
    "{{ message.role }}\n{{ message.content }}<|im_end|>\n{%- endfor %}<|im_start|>assistant\n";

// A chat template of a thinking model that also offers tools.
inline constexpr std::string_view kThinkingChatTemplate =
    "{%- if tools %}<|im_start|>system\n# Tools{%- endif %}{%- for message in messages %}<|im_start|>"
    "{{ message.role }}\n{{ message.content }}<|im_end|>\n{%- endfor %}<|im_start|>assistant\n<think>\n";

// A chat template without tools or thinking.
inline constexpr std::string_view kPlainChatTemplate =
    "{%- for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n"
    "{%- endfor %}<|im_start|>assistant\n";

// The header of a GGUF file, enough for the stand-in (and for header readers) to take it as real.
struct GgufFileLayout {
  std::string architecture = "llama";
  long long context_length = 4096;
  std::string chat_template = std::string(kToolChatTemplate);
  // A projector ("mmproj") file: architecture "clip" and these encoder flags.
  bool projector = false;
  bool vision = true;
  bool audio = false;
  bool video = false;
};

void write_gguf_file(const std::filesystem::path& path, const GgufFileLayout& layout = {});

struct ModelFile {
  std::string file_name;  // relative to the models folder, e.g. "Qwen3-8B-Q4_K_M.gguf" or "X/a.gguf"
  GgufFileLayout layout = {};
};

struct StandInOptions {
  std::filesystem::path executable = STAND_IN_ENGINE_PATH;
  // The port to listen on; 0: a free loopback port (tried again on a clash).
  int port = 0;
  // Flags after "--host 127.0.0.1 --port <free port>", e.g. {"--no-models-autoload"}.
  std::vector<std::string> flags;
  // Written to <work>/models; the folder is passed with --models-dir when any model is given.
  std::vector<ModelFile> models;
  // Preset text written to <work>/router-preset.ini and passed with --models-preset when not empty.
  // "{models_dir}" and "{work_dir}" in it are replaced by those folders' absolute paths.
  std::string preset;
  // Faults file text (see tools/stand-in-engine/README.md), passed through STAND_IN_FAULTS.
  std::string faults;
  std::map<std::string, std::string> env;  // set for the engine, on top of this process's own
  std::vector<std::string> unset_env;      // removed from the engine's environment
  bool wait_until_healthy = true;
  std::chrono::milliseconds health_timeout{5000};
};

// One line of a STAND_IN_RECORD file per start: argv, cwd, PATH, LD_LIBRARY_PATH,
// path_variables (every PATH-like variable), llama_api_key_set, pid.
std::vector<nlohmann::json> read_launch_records(const std::filesystem::path& record_file);

class StandInProcess {
 public:
  static std::expected<std::unique_ptr<StandInProcess>, std::string> start(StandInOptions options);

  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;
  ~StandInProcess();

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const;
  const std::filesystem::path& work_dir() const { return work_dir_; }
  std::filesystem::path models_dir() const { return work_dir_ / "models"; }
  std::filesystem::path record_file() const { return work_dir_ / "launches.jsonl"; }

  bool wait_until_healthy(std::chrono::milliseconds timeout);
  // The exit status (128 + signal number after a signal) once the engine has ended.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after five seconds; gives the exit status.
  int stop();

  std::string output() const;  // everything the engine wrote to stdout and stderr so far
  std::vector<nlohmann::json> launch_records() const { return read_launch_records(record_file()); }
  void write_faults(const std::string& text) const;  // read again by the engine at its next use
  void write_preset(const std::string& text) const;  // picked up by GET /v1/models?reload=1

 private:
  StandInProcess(std::filesystem::path work_dir, int port) : work_dir_(std::move(work_dir)), port_(port) {}
  std::expected<void, std::string> spawn(const StandInOptions& options);
  std::optional<int> poll_exit();

  std::filesystem::path work_dir_;
  bool owns_work_dir_ = true;  // false for a failed attempt whose folder the next attempt reuses
  int port_ = 0;
  int pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace quenlo::testing
