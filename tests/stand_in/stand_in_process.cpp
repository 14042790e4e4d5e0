#include "stand_in_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/processes.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quenlo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port found free can be taken by another process before the engine binds it, so starting is
// tried again.
constexpr int kStartAttempts = 3;

// A file that cannot be opened reads as an empty string, so a log or record not yet written is no
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text searched for must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// mkdtemp writes the chosen name over the X characters, which is why it gets a mutable buffer and
// why that buffer is the result.
fs::path make_work_dir() {
  std::string pattern = (fs::temp_directory_path() / "stand-in-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  return pattern;
}

// Collects GGUF metadata in memory. A string is a 64-bit length followed by its bytes with no
// terminator; an entry is its key, a type number and the value.
class GgufWriter {
 public:
  void text(std::string_view value) {
    number<uint64_t>(value.size());
    bytes_.append(value);
  }
  // The type sets how many bytes are written, so callers name it: a bare literal would be an int
  // and take four bytes where the format may want eight. Bytes go out in the host's order.
  template <typename T>
  void number(T value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void string_entry(std::string_view key, std::string_view value) {
    text(key);
    number<uint32_t>(8);
    text(value);
  }
  void uint32_entry(std::string_view key, uint32_t value) {
    text(key);
    number<uint32_t>(4);
    number<uint32_t>(value);
  }
  void bool_entry(std::string_view key, bool value) {
    text(key);
    number<uint32_t>(7);
    number<uint8_t>(value ? 1 : 0);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Later steps win: the inherited variables, then the two paths of this run, then the removals,
// then the test's own values. A test can thus remove or redirect even the two paths. The map keeps
// one value for each name.
std::vector<std::string> engine_environment(const StandInOptions& options, const fs::path& work_dir) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  variables["STAND_IN_RECORD"] = (work_dir / "launches.jsonl").string();
  variables["STAND_IN_FAULTS"] = (work_dir / "faults.ini").string();
  for (const auto& name : options.unset_env) variables.erase(name);
  for (const auto& [name, value] : options.env) variables[name] = value;
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  return environment;
}

// The pointers refer into the given strings, which must stay alive and unchanged while the array
// is used. The closing null marks the end for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Follows the shell's convention for signals: a child ended by SIGTERM (15) gives 143.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

void write_gguf_file(const fs::path& path, const GgufFileLayout& layout) {
  GgufWriter writer;
  const std::string architecture = layout.projector ? "clip" : layout.architecture;
  // The reader relies on this count, so it must match the entries written below: architecture and
  // three flags for a projector, architecture and context length for a model, and one more if
  // there is a template.
  const uint64_t entries = layout.projector ? 4 : (layout.chat_template.empty() ? 2 : 3);
  writer.number<uint32_t>(0x46554747);  // "GGUF"
  writer.number<uint32_t>(3);
  writer.number<uint64_t>(0);  // tensors
  writer.number<uint64_t>(entries);
  writer.string_entry("general.architecture", architecture);
  if (layout.projector) {
    writer.bool_entry("clip.has_vision_encoder", layout.vision);
    writer.bool_entry("clip.has_audio_encoder", layout.audio);
    writer.bool_entry("clip.has_video_encoder", layout.video);
  } else {
    writer.uint32_entry(architecture + ".context_length", static_cast<uint32_t>(layout.context_length));
    if (!layout.chat_template.empty()) writer.string_entry("tokenizer.chat_template", layout.chat_template);
  }
  write_file(path, writer.bytes());
}

// Expects one JSON value on each line. A missing file gives an empty list, and a malformed line
// throws.
std::vector<nlohmann::json> read_launch_records(const fs::path& record_file) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(read_file(record_file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

std::expected<std::unique_ptr<StandInProcess>, std::string> StandInProcess::start(StandInOptions options) {
  const fs::path work_dir = make_work_dir();
  for (const auto& model : options.models) write_gguf_file(work_dir / "models" / model.file_name, model.layout);
  if (!options.preset.empty()) {
    std::string text = replace_all(options.preset, "{models_dir}", (work_dir / "models").string());
    write_file(work_dir / "router-preset.ini", replace_all(text, "{work_dir}", work_dir.string()));
  }
  if (!options.faults.empty()) write_file(work_dir / "faults.ini", options.faults);

  std::string failure;
  // Each attempt is a new process on the same folder. With port 0 in the options it also gets a
  // newly chosen port, while a fixed port is tried again as it is.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::unique_ptr<StandInProcess> process(
        new StandInProcess(work_dir, options.port != 0 ? options.port : free_loopback_port()));
    if (auto spawned = process->spawn(options); !spawned) return std::unexpected(spawned.error());
    if (!options.wait_until_healthy || process->wait_until_healthy(options.health_timeout)) return process;
    // The log is read while the folder still exists. Giving up ownership then keeps this object's
    // destructor from deleting the folder that the next attempt needs.
    failure = process->output();
    process->stop();
    process->owns_work_dir_ = false;
    // Another attempt can help against a taken port; other failures are reported at once.
    if (failure.find("couldn't bind") == std::string::npos) break;
  }
  fs::remove_all(work_dir);
  return std::unexpected("stand-in engine did not become healthy:\n" + failure);
}

std::expected<void, std::string> StandInProcess::spawn(const StandInOptions& options) {
  std::vector<std::string> args = {options.executable.string(), "--host", "127.0.0.1", "--port", std::to_string(port_)};
  if (!options.models.empty()) args.insert(args.end(), {"--models-dir", models_dir().string()});
  if (!options.preset.empty()) args.insert(args.end(), {"--models-preset", (work_dir_ / "router-preset.ini").string()});
  args.insert(args.end(), options.flags.begin(), options.flags.end());
  std::vector<std::string> environment = engine_environment(options, work_dir_);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_path = (work_dir_ / "engine.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error shares the log's open file with standard output, so both end up there in the
  // order written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto argv = pointers_to(args);
  auto envp = pointers_to(environment);
  // posix_spawn returns the error number and does not report it through errno. It takes the
  // executable as a path and does not search PATH.
  const int error = posix_spawn(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected("cannot start " + args.front() + ": " + std::strerror(error));
  return {};
}

StandInProcess::~StandInProcess() {
  stop();
  // With an error code remove_all does not throw on a file system error, which would end the
  // program inside a destructor.
  std::error_code ignored;
  if (owns_work_dir_) fs::remove_all(work_dir_, ignored);
}

httplib::Client StandInProcess::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30s);
  return client;
}

bool StandInProcess::wait_until_healthy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto http = client();
  http.set_connection_timeout(1s);
  // Checking for an exit lets a crash at startup end the wait at once and not after the full
  // timeout.
  while (std::chrono::steady_clock::now() < deadline && !poll_exit()) {
    if (auto response = http.Get("/health"); response && response->status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// waitpid gives a child's status once, so it is stored and returned from then on. Asking again
// would fail, and the system may have given the id to another process.
std::optional<int> StandInProcess::poll_exit() {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = decode_status(status);
  return exit_status_;
}

std::optional<int> StandInProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!poll_exit() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Polls once more, so an exit during the last sleep still counts, and a timeout of zero still
  // checks once.
  return poll_exit();
}

// Asks politely first and kills after five seconds. It may be called again: the stored status
// comes back and no signal is sent. A process that was not launched gives -1.
int StandInProcess::stop() {
  if (pid_ <= 0) return -1;
  if (!poll_exit()) {
    kill(pid_, SIGTERM);
    if (!wait_for_exit(5s)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_status_ = decode_status(status);
    }
  }
  return *exit_status_;
}

std::string StandInProcess::output() const { return read_file(work_dir_ / "engine.log"); }

void StandInProcess::write_faults(const std::string& text) const { write_file(work_dir_ / "faults.ini", text); }

// Fills in the same placeholders as start(), so a test can use one preset text for both.
void StandInProcess::write_preset(const std::string& text) const {
  std::string replaced = replace_all(text, "{models_dir}", models_dir().string());
  write_file(work_dir_ / "router-preset.ini", replace_all(replaced, "{work_dir}", work_dir_.string()));
}

}  // namespace quenlo::testing
