// The real program, started as a user would start it, in a temporary application folder with
// the stand-in engine as its runtime/llama-server and small GGUF files as its models, driven
// only through the page bridge: calls with the session cookie, and the event stream.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand_in_process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace quenlo::app::testing {

using Json = nlohmann::ordered_json;

// An application folder: config.json, runtime/llama-server (the stand-in), models/.
struct AppFolder {
  quenlo::testing::TempDir dir;
  int enginePort = 0;

  AppFolder();
  std::filesystem::path path() const { return dir.path(); }
  // config.json as the default record with the engine's port and these members replaced.
  void writeConfig(const Json& overrides = Json::object()) const;
  Json readConfig() const;
};

// Events read from the program's event stream.
class EventLog {
 public:
  void add(Json event);
  std::vector<Json> all() const;
  // The events named `name`, waiting up to `timeout` until `done` holds for them.
  std::vector<Json> waitFor(const std::string& name, const std::function<bool(const std::vector<Json>&)>& done,
                            std::chrono::seconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> events_;
};

class Program {
 public:
  // Starts the program and waits until it prints its page address.
  Program(const std::filesystem::path& appDir, std::map<std::string, std::string> env = {});
  ~Program();

  // The call's answer object: {"result": …} or {"error": "…"}.
  Json call(const std::string& method, Json args = Json::array()) const;
  // The call's answer as it came, unparsed: for benchmarks, whose own parsing of large answers
  // would otherwise compete with the program for the processor. Status 0: no answer.
  struct RawAnswer {
    int status = 0;
    std::string body;
  };
  RawAnswer callRaw(const std::string& method, const Json& args = Json::array()) const;
  // The file streamed through the upload route, as the page sends one: the answer object.
  Json upload(const std::filesystem::path& file) const;
  // Calls until the program's start-up has finished (GetConversations stops answering
  // "not ready"), or gives up.
  bool waitUntilReady(std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  const EventLog& events() const { return events_; }

  void signal(int number) const;
  // The exit status, or -1 when it did not end in time.
  int waitForExit(std::chrono::seconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }
  std::string output() const;

 private:
  httplib::Client session() const;
  void readOutput(int fd);
  void readEvents();

  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  int port_ = 0;
  std::string secret_;
  mutable std::mutex outputMutex_;
  std::condition_variable outputChanged_;
  std::string output_;
  bool outputEnded_ = false;
  std::thread outputReader_;
  std::unique_ptr<httplib::Client> eventClient_;
  std::thread eventReader_;
  EventLog events_;
};


}  // namespace quenlo::app::testing
