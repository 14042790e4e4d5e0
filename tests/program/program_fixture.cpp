/*
 * Starts the built program as a child process against a temporary application folder and talks to
 * it over loopback HTTP. The constructor of Program reads the port and session token from the
 * child's output, and later calls and uploads use them in a client of their own. Two threads run
 * beside the test: one gathers output, the other splits the event stream into EventLog, where
 * tests wait for what they expect. Teardown ends the child first, then stops the event client, and
 * joins both threads before the members they write to are destroyed.
 */
#include "program_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "common/json_text.h"
#include "config/config.h"

namespace quenlo::app::testing {

AppFolder::AppFolder() : enginePort(quenlo::testing::free_loopback_port()) {
  std::filesystem::create_directories(path() / "runtime");
  std::filesystem::create_symlink(STAND_IN_ENGINE_PATH, path() / "runtime" / "llama-server");
  quenlo::testing::write_gguf_file(path() / "models" / "Tiny-Chat-Q4_K_M.gguf",
                                   {.architecture = "llama", .chat_template = std::string(quenlo::testing::kPlainChatTemplate)});
  writeConfig();
}

// Starts from the defaults each time, so overrides of an earlier call are lost. Overrides come
// last and replace whole top-level members without merging: one for search_engines drops whatever
// the defaults hold under that name.
void AppFolder::writeConfig(const Json& overrides) const {
  auto config = config::ToJson(config::DefaultConfig());
  config["llama_server_path"] = "runtime/llama-server";
  config["model_path"] = "models/Tiny-Chat-Q4_K_M.gguf";
  config["port"] = enginePort;
  config["api_base"] = "http://127.0.0.1:" + std::to_string(enginePort);
  for (const auto& [key, value] : overrides.items()) config[key] = value;
  std::ofstream(path() / "config.json") << json_text::write(config, 2);
}

Json AppFolder::readConfig() const {
  std::ifstream file(path() / "config.json");
  return Json::parse(file);
}

void EventLog::add(Json event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

std::vector<Json> EventLog::all() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Looks through the log from its start, so events that came before the call count too. After the
// timeout it returns what it has gathered, and the caller has to check it again. done may see an
// empty list, and it runs under the log's lock: calling the log from it would deadlock.
std::vector<Json> EventLog::waitFor(const std::string& name, const std::function<bool(const std::vector<Json>&)>& done,
                                    std::chrono::seconds timeout) const {
  std::unique_lock lock(mutex_);
  std::vector<Json> named;
  size_t seen = 0;  // each payload is copied once: some carry a hundred megabytes of attachments
  changed_.wait_for(lock, timeout, [&] {
    for (; seen < events_.size(); ++seen) {
      if (events_[seen]["name"] == name) named.push_back(events_[seen]["payload"]);
    }
    return done(named);
  });
  return named;
}

Program::Program(const std::filesystem::path& appDir, std::map<std::string, std::string> env) {
  env["QUENLO_APP_DIR"] = appDir.string();
  env.emplace("QUENLO_UI", "browser");  // no window, even when the tests run on a desktop
  const quenlo::testing::SpawnEnvironment environment(env);

  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child, which gets just the copies made on its
  // stdout and stderr.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::string binary = QUENLO_BINARY_PATH;
  char* argv[] = {binary.data(), nullptr};
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environment.envp()) != 0) {
    throw std::runtime_error("cannot start " + binary);
  }
  // The parent's write end is closed next: while it stayed open, readOutput would not see the end
  // of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  outputReader_ = std::thread([this, fd = pipeFds[0]] { readOutput(fd); });

  std::unique_lock lock(outputMutex_);
  static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
  std::smatch match;
  outputChanged_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return std::regex_search(output_, match, kAddress) || outputEnded_; });
  if (match.empty()) return;  // a second start prints no address
  // match points into output_, so both values are copied before the lock lets readOutput append
  // again.
  port_ = std::stoi(match[1]);
  secret_ = match[2];
  lock.unlock();
  eventClient_ = std::make_unique<httplib::Client>(session());
  eventReader_ = std::thread([this] { readEvents(); });
}

// Allows 20 seconds for an orderly stop before SIGKILL. Stopping the event client breaks off the
// Get in which readEvents waits; without that the join could hang.
Program::~Program() {
  if (!exited_ && pid_ > 0) {
    signal(SIGTERM);
    if (waitForExit(std::chrono::seconds(20)) < 0) ::kill(pid_, SIGKILL), waitForExit(std::chrono::seconds(5));
  }
  if (eventClient_) eventClient_->stop();
  if (eventReader_.joinable()) eventReader_.join();
  if (outputReader_.joinable()) outputReader_.join();
}

httplib::Client Program::session() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_default_headers({{"Cookie", "quenlo_session_" + std::to_string(port_) + "=" + secret_}});
  // An upload of a large file answers once it is stored, minutes later under the sanitizers.
  client.set_read_timeout(600, 0);
  return client;
}

Program::RawAnswer Program::callRaw(const std::string& method, const Json& args) const {
  auto client = session();
  auto response = client.Post("/api/call", Json{{"method", method}, {"args", args}}.dump(), "application/json");
  if (!response) return {};
  return {response->status, std::move(response->body)};
}

// An unparsable or non-object body becomes an error object, so callers can look for result or
// error without further checks.
Json Program::call(const std::string& method, Json args) const {
  auto [status, body] = callRaw(method, args);
  if (status == 0) return Json{{"error", "no answer from the program"}};
  // Failed calls answer 4xx/5xx with {"error": text}; anything else is reported as it came.
  auto answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Json{{"error", "status " + std::to_string(status) + ": " + body}};
  }
  return answer;
}

Json Program::upload(const std::filesystem::path& file) const {
  auto client = session();
  std::ifstream input(file, std::ios::binary);
  const auto size = std::filesystem::file_size(file);
  auto response = client.Post(
      "/api/upload", size,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // httplib asks again with a new offset until size bytes are sent; pieces of at most 1 MiB
        // keep a large file out of memory. A file of 2.5 MiB goes as 1, 1 and 0.5 MiB.
        std::string piece(std::min<size_t>(length, 1 << 20), '\0');
        input.seekg(static_cast<std::streamoff>(offset));
        input.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        return sink.write(piece.data(), static_cast<size_t>(input.gcount()));
      },
      "application/octet-stream");
  if (!response) return Json{{"error", "no answer from the program"}};
  auto answer = Json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) return Json{{"error", "status " + std::to_string(response->status) + ": " + response->body}};
  return answer;
}

bool Program::waitUntilReady(std::chrono::seconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (call("GetConversations").contains("result")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Program::readEvents() {
  std::string pending;
  size_t searched = 0;  // a frame of a hundred megabytes arrives in thousands of pieces
  eventClient_->Get("/api/events", [&](const char* data, size_t length) {
    pending.append(data, length);
    for (size_t end; (end = pending.find("\n\n", searched)) != std::string::npos;) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 2);
      searched = 0;
      // For the line "event: chat:stream" followed by "data: {}", data is 18: the name is the 11
      // characters from 7, and the payload starts at 25.
      auto data = frame.find("\ndata: ");
      if (frame.rfind("event: ", 0) == 0 && data != std::string::npos) {
        events_.add(Json{{"name", frame.substr(7, data - 7)}, {"payload", Json::parse(frame.substr(data + 7))}});
      }
    }
    // The last byte is searched again, as it may be the first half of a separator split between
    // two pieces.
    searched = pending.empty() ? 0 : pending.size() - 1;
    return true;
  });
}

void Program::readOutput(int fd) {
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) {
    std::lock_guard lock(outputMutex_);
    output_.append(buffer, static_cast<size_t>(got));
    outputChanged_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(outputMutex_);
  // Wakes the constructor when the program ends without printing an address.
  outputEnded_ = true;
  outputChanged_.notify_all();
}

std::string Program::output() const {
  std::lock_guard lock(outputMutex_);
  return output_;
}

void Program::signal(int number) const { ::kill(pid_, number); }

int Program::waitForExit(std::chrono::seconds timeout) {
  // The child can be reaped once, so later calls answer from the kept status.
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A death by signal follows the shell's convention: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}


}  // namespace quenlo::app::testing
