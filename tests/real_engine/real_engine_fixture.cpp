/*
 * Builds a throwaway application folder around the real engine, runs the program in it and turns
 * its events into something tests can check. The folder's constructor lays out links and
 * config.json, so a test adjusts files first and then starts the program. Waiting rests on one
 * convention: count the events of a name before an action, then look only past that count, so
 * earlier events cannot satisfy the wait. A chat turn is the slice of chat:stream from such a
 * count to its first ending event. Engine processes and their key are read from /proc,
 * independently of what the program reports.
 */
#include "real_engine_fixture.h"

#include <algorithm>
#include <csignal>
#include <fstream>

#include "common/json_text.h"
#include "config/config.h"
#include "support/processes.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

bool endsTurn(const Json& event) {
  const std::string type = event["type"];
  return type == "done" || type == "stopped" || type == "error";
}

}  // namespace

// The order matters: creating a link does not create its parent folders, and writeConfig needs the
// port already chosen in the initializer.
RealEngineFolder::RealEngineFolder() : enginePort_(quenlo::testing::free_loopback_port()) {
  fs::create_directories(path() / "runtime");
  fs::create_directories(path() / "models");
  fs::create_symlink(quenlo::testing::real_engine_path(), path() / "runtime" / "llama-server");
  for (const auto* model : {&kTinyChatA, &kTinyChatB, &kTinyChatC}) linkModel(*model, model->file);
  writeConfig();
}

void RealEngineFolder::writeConfig(const Json& overrides) const {
  auto config = config::ToJson(config::DefaultConfig());
  config["llama_server_path"] = "runtime/llama-server";
  config["model_path"] = "models/" + kTinyChatA.file;
  config["port"] = enginePort_;
  config["api_base"] = "http://127.0.0.1:" + std::to_string(enginePort_);
  // The tiny models are trained for 2048 tokens and the engine caps every slot there. The
  // engine generates to the end of an answer's room even after the stream stopped showing
  // pieces, so the room decides how long a turn takes: this one leaves a few hundred tokens.
  config["context_size"] = 2048;
  // Two tests run at once on two cores: engine threads waiting for each other's time slices
  // make every token ten times slower than one thread alone.
  config["threads"] = 1;
  // Overrides come last so that they win over the values above. A member is replaced whole, not
  // merged, so a nested object must be given complete.
  for (const auto& [key, value] : overrides.items()) config[key] = value;
  // The whole file is rewritten from the defaults, so overrides of an earlier call are lost. The
  // temporary stream closes at the end of this statement, before a program started next reads the
  // file.
  std::ofstream(path() / "config.json") << json_text::write(config, 2);
}

Json RealEngineFolder::readConfig() const {
  std::ifstream file(path() / "config.json");
  return Json::parse(file);
}

void RealEngineFolder::linkModel(const TinyModel& source, const std::string& fileName) const {
  fs::create_symlink(quenlo::testing::tiny_models_folder() / source.file, path() / "models" / fileName);
}

std::vector<Json> RealEngineFolder::logLines() const {
  std::vector<fs::path> files;
  std::error_code error;
  // With the error code, a log folder that does not exist yet gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(path() / "data" / "logs", error)) files.push_back(entry.path());
  std::ranges::sort(files);  // quenlo-YYYY-MM-DD.log: by name is by day
  std::vector<Json> lines;
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a malformed line, such as one still being written, into a
      // discarded value, which is not an object and is skipped.
      auto parsed = Json::parse(line, nullptr, false);
      if (parsed.is_object()) lines.push_back(std::move(parsed));
    }
  }
  return lines;
}

std::vector<Json> RealEngineFolder::logLinesWith(const std::string& text) const {
  std::vector<Json> found;
  for (auto& line : logLines()) {
    // The search runs over the serialized line, so member names match as well as values.
    if (line.dump().find(text) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

std::vector<pid_t> RealEngineFolder::engineProcesses() const {
  return processesWith("--models-preset " + (path() / "router-preset.ini").string());
}

std::vector<pid_t> RealEngineFolder::modelProcesses(const TinyModel& model) const {
  // The blank ends the argument: a longer file name that merely begins with this one does not
  // match. The last argument matches too, since its closing NUL also becomes a blank. The path is
  // that of the link in models/, not its target.
  return processesWith((path() / "models" / model.file).string() + " ");
}

std::string RealEngineFolder::engineKey() const {
  const auto engines = engineProcesses();
  if (engines.empty()) return "";
  const std::string environment = quenlo::testing::read_file("/proc/" + std::to_string(engines.front()) + "/environ");
  constexpr std::string_view kVariable = "LLAMA_API_KEY=";
  // Entries are separated by NUL. For "A=1", NUL, "LLAMA_API_KEY=k", NUL the first entry spans 0
  // to 3, the next starts at 4 and ends at 19, and dropping the 14 characters of the prefix leaves
  // "k". Without a closing NUL, the minimum makes the end of the text the end of the entry.
  for (size_t at = 0; at < environment.size();) {
    const size_t end = std::min(environment.find('\0', at), environment.size());
    const std::string_view entry(environment.data() + at, end - at);
    if (entry.starts_with(kVariable)) return std::string(entry.substr(kVariable.size()));
    at = end + 1;
  }
  return "";
}

httplib::Client engineClient(const RealEngineFolder& folder) {
  httplib::Client client("127.0.0.1", folder.enginePort());
  client.set_read_timeout(60, 0);
  return client;
}

httplib::Client keyedEngineClient(const RealEngineFolder& folder) {
  auto client = engineClient(folder);
  // The key is read once, here: a client built before the engine runs carries an empty key and
  // does not pick up a later one.
  client.set_bearer_token_auth(folder.engineKey());
  return client;
}

Json firstSlot(const RealEngineFolder& folder, const std::string& model) {
  auto answer = keyedEngineClient(folder).Get("/slots?model=" + model);
  // The answer is false when no response came at all, so it is tested before its status is read.
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << "slots: " << (answer ? answer->body : "no answer");
    return Json::object();
  }
  return Json::parse(answer->body).at(0);
}

std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Only the numeric names in /proc are processes; this check also keeps std::stoi below from
    // throwing on the others.
    if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string commandLine = quenlo::testing::read_file(entry.path() / "cmdline");
    std::ranges::replace(commandLine, '\0', ' ');
    const pid_t pid = std::stoi(name);
    // The process may have ended since its command line was read, so it is checked once more.
    if (commandLine.find(text) != std::string::npos && quenlo::testing::process_runs(pid)) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> Turn::types() const {
  std::vector<std::string> types;
  for (const auto& event : events) {
    const std::string type = event["type"];
    // Thinking, thinking, token, token, done becomes thinking, token, done. Other repeated types
    // stay, so two error events remain visible as two.
    if (!types.empty() && types.back() == type && (type == "token" || type == "thinking")) continue;
    types.push_back(type);
  }
  return types;
}

std::string Turn::text(const std::string& type) const {
  std::string text;
  for (const auto& event : events) {
    if (event["type"] == type) text += event["content"].get<std::string>();
  }
  return text;
}

std::string Turn::end() const {
  // The first ending event decides; whatever follows it does not change the result.
  auto ending = std::ranges::find_if(events, endsTurn);
  return ending == events.end() ? std::string() : (*ending)["type"].get<std::string>();
}

bool Turn::answered() const {
  const std::string ending = end();
  if (ending == "done") return true;
  // A stopped turn and one that never ended do not count as answered; only an error goes on to the
  // check of its text.
  if (ending != "error") return false;
  // The engine's own texts (llama.cpp's chat parser and its decoder) for a random answer.
  static constexpr std::string_view kEngineEndsRandomAnswers[] = {"does not match the expected",
                                                                  "Context size has been exceeded"};
  // A failed turn may tell it twice: the chat service's own text, then the error it returned.
  return std::ranges::any_of(events, [](const Json& event) {
    if (event["type"] != "error" || !event["content"].is_string()) return false;
    const std::string text = event["content"];
    return std::ranges::any_of(kEngineEndsRandomAnswers,
                               [&](std::string_view known) { return text.find(known) != std::string::npos; });
  });
}

std::vector<std::string> Turn::closingTypes() const {
  // Every ending but "done" gets the error sequence, even "stopped" or none, so the result is
  // meaningful only for a turn that answered() accepts.
  if (end() == "done") return {"assistant_message", "conversation_updated", "done"};
  return {"assistant_message", "error"};
}

void RealEngineTest::start(const std::string& model) {
  launch();
  ASSERT_TRUE(waitForModelReady(model)) << "no server:status with " << model << " ready\n" << program_->output();
}

void RealEngineTest::launch(std::map<std::string, std::string> env) {
  // Both runs would share this folder and its engine port, so the old program has to be gone
  // before the new one starts.
  stop();
  program_ = std::make_unique<Program>(folder.path(), std::move(env));
  ASSERT_TRUE(program_->waitUntilReady(kLoadWait)) << program_->output();
}

void RealEngineTest::stop() {
  if (!program_) return;
  program_->signal(SIGTERM);
  // A non-zero exit is recorded without leaving the function, so the program object is still
  // released below.
  EXPECT_EQ(program_->waitForExit(std::chrono::seconds(60)), 0) << program_->output();
  program_.reset();
}

Json RealEngineTest::result(const std::string& method, Json args) const {
  auto answer = program_->call(method, std::move(args));
  EXPECT_FALSE(answer.contains("error")) << method << ": " << answer.dump();
  // After a failed call this yields null, and the test goes on with it.
  return answer.value("result", Json());
}

size_t RealEngineTest::eventCount(const std::string& name) const { return eventsSince(name, 0).size(); }

std::vector<Json> RealEngineTest::eventsSince(const std::string& name, size_t from) const {
  std::vector<Json> named;
  for (const auto& event : program_->events().all()) {
    if (event["name"] == name) named.push_back(event["payload"]);
  }
  // Drops the first `from` payloads: of 5 events with `from` 3, the last two stay. The minimum
  // makes a count beyond the end give an empty list.
  named.erase(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(std::min(from, named.size())));
  return named;
}

std::optional<size_t> RealEngineTest::waitForEvent(const std::string& name, size_t from,
                                                   const std::function<bool(const Json&)>& wanted,
                                                   std::chrono::seconds timeout) const {
  std::optional<size_t> found;
  program_->events().waitFor(
      name,
      [&](const std::vector<Json>& events) {
        // Positions count from the first event of this name, not from `from`, so a caller can wait
        // for what follows by passing the found position plus one.
        for (size_t i = from; i < events.size(); ++i) {
          if (!wanted(events[i])) continue;
          found = i;
          return true;
        }
        return false;
      },
      timeout);
  return found;
}

bool RealEngineTest::waitForModelReady(const std::string& model, size_t from) const {
  return waitForEvent("server:status", from,
                      [&](const Json& status) {
                        // The defaults make a status that lacks either member count as not ready.
                        return status.value("model_ready", false) && status.value("current_model", "") == model;
                      })
      .has_value();
}

size_t RealEngineTest::submit(const std::string& conversationId, const std::string& content) const {
  // Counted before the call, because the turn's first events may arrive before SendMessage
  // returns.
  const size_t from = eventCount("chat:stream");
  auto sent = program_->call("SendMessage",
                             {{{"conversation_id", conversationId}, {"content", content}, {"search_mode", "off"}}});
  EXPECT_EQ(sent, kDone);
  return from;
}

Turn RealEngineTest::send(const std::string& conversationId, const std::string& content) const {
  return waitForTurn(submit(conversationId, content));
}

Turn RealEngineTest::sendAndStop(const std::string& conversationId, const std::string& content) const {
  const size_t from = submit(conversationId, content);
  // Empty tokens and thinking events do not count as visible. The type is tested first, so content
  // is read only from token events.
  auto visible = [](const Json& e) { return e["type"] == "token" && !e["content"].get<std::string>().empty(); };
  // An ending event also finishes the wait; otherwise a turn that fails before its first token
  // would hold the test for the full timeout.
  waitForEvent(
      "chat:stream", from, [&](const Json& e) { return visible(e) || endsTurn(e); }, kAnswerWait);
  result("StopGeneration");
  return waitForTurn(from);
}

Turn RealEngineTest::waitForTurn(size_t from) const {
  Turn turn;
  program_->events().waitFor(
      "chat:stream",
      [&](const std::vector<Json>& events) {
        // Assigned afresh on each check, so nothing is doubled, and after a timeout the turn still
        // holds what arrived. Events are not filtered by conversation, so turns must run one at a
        // time.
        turn.events.assign(events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end());
        return !turn.end().empty();
      },
      kAnswerWait);
  // This is how a test that sent an empty id learns which conversation was created; it stays empty
  // when no event came.
  if (!turn.events.empty()) turn.conversationId = turn.events.front().value("conversation_id", "");
  return turn;
}

std::vector<Json> RealEngineTest::messages(const std::string& conversationId) const {
  auto listed = result("GetMessages", {conversationId});
  return listed.is_array() ? listed.get<std::vector<Json>>() : std::vector<Json>{};
}

Json RealEngineTest::modelEntry(const std::string& model) const {
  // The list is fetched anew on each call, so polling this sees changes. An unlisted model gives
  // null, which tests use to check absence.
  for (const auto& entry : result("GetAvailableModels")) {
    if (entry["name"] == model) return entry;
  }
  return Json();
}

}  // namespace quenlo::app::testing
