// The real program with the real llama-server and its tiny random-weight models, in a temporary
// application folder, driven through the page bridge as the page drives it. Every case skips
// with a message naming what is missing where the engine is not installed.
//
// The tiny models answer gibberish: the checks look at what the program does with an answer
// (streamed, stored, stopped, retried), never at its words.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/processes.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace quenlo::app::testing {

// A tiny model: the name the program lists it under (the file name without its quantisation)
// and its file in the tiny models' folder.
struct TinyModel {
  std::string name;
  std::string file;
};
inline const TinyModel kTinyChatA{"TinyChat-A", "TinyChat-A-F32.gguf"};  // tool-capable template
inline const TinyModel kTinyChatB{"TinyChat-B", "TinyChat-B-F32.gguf"};  // answers in reasoning_content
inline const TinyModel kTinyChatC{"TinyChat-C", "TinyChat-C-F16.gguf"};
inline const TinyModel kTinyRerank{"TinyRerank", "TinyRerank-F16.gguf"};

// The answer of a call that succeeded without a result.
inline const Json kDone = {{"result", nullptr}};

// Generous waits: the sanitizer build is several times slower than the plain one.
inline constexpr std::chrono::seconds kLoadWait{120};
inline constexpr std::chrono::seconds kAnswerWait{180};

// An application folder whose runtime/llama-server is a link to the real engine and whose
// models/ holds links to the three tiny chat models; config.json starts TinyChat-A.
class RealEngineFolder {
 public:
  RealEngineFolder();
  const std::filesystem::path& path() const { return dir_.path(); }
  int enginePort() const { return enginePort_; }

  // config.json as the default record with this folder's engine port, TinyChat-A as the model,
  // settings that keep turns short on a busy machine (see the .cpp) and these members replaced.
  void writeConfig(const Json& overrides = Json::object()) const;
  Json readConfig() const;
  // A link in models/ named `fileName` to the tiny model file `source`.
  void linkModel(const TinyModel& source, const std::string& fileName) const;
  // The program's log lines (one JSON object each) of every day's file, oldest first.
  std::vector<Json> logLines() const;
  // The log lines that contain `text` (JSON-escaped) in their message or one of their fields.
  std::vector<Json> logLinesWith(const std::string& text) const;
  // The engine this folder's program started (its command line names the folder's preset), and
  // the engine's instance running `model` (its command line names the model's file).
  std::vector<pid_t> engineProcesses() const;
  std::vector<pid_t> modelProcesses(const TinyModel& model) const;
  // The key the running engine demands, read from its environment as the program handed it
  // over; empty when no engine of the folder runs or it was given none.
  std::string engineKey() const;

 private:
  quenlo::testing::TempDir dir_;
  int enginePort_;
};

// The events of one chat turn, from the call that started it to its end.
struct Turn {
  std::string conversationId;
  std::vector<Json> events;  // chat:stream payloads

  // The event types in order, runs of "token" or "thinking" folded into one.
  std::vector<std::string> types() const;
  // The concatenated contents of the events of this type ("token", "thinking").
  std::string text(const std::string& type) const;
  // "done", "stopped" or "error"; empty when the turn did not end in time.
  std::string end() const;
  // Whether the program answered: the turn ended done, or the engine itself ended the tiny
  // model's random answer with its error event (its parser refuses gibberish that breaks the
  // template's format, and an answer that runs to the end of the context is broken off), which
  // the program shows after what streamed.
  bool answered() const;
  // The event types the turn ends with after its last streamed piece: "assistant_message",
  // "conversation_updated", "done" for an answer; "assistant_message", "error" when the engine
  // ended it.
  std::vector<std::string> closingTypes() const;
};

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { QUENLO_REQUIRE_REAL_ENGINE(); }

  // Starts the program (after stopping a running one) and waits until `model` is ready.
  void start(const std::string& model = kTinyChatA.name);
  // Starts the program (after stopping a running one) with these environment variables added,
  // and waits only for its start-up, not for a model.
  void launch(std::map<std::string, std::string> env = {});
  Program& program() const { return *program_; }

  // The call's result; a failed call fails the test with the program's message.
  Json result(const std::string& method, Json args = Json::array()) const;
  // How many events of this name have arrived so far, and the payloads of those after the
  // first `from`.
  size_t eventCount(const std::string& name) const;
  std::vector<Json> eventsSince(const std::string& name, size_t from) const;
  // The position (among the events of this name) of the first event after the first `from`
  // ones that `wanted` accepts.
  std::optional<size_t> waitForEvent(const std::string& name, size_t from,
                                     const std::function<bool(const Json&)>& wanted,
                                     std::chrono::seconds timeout = kLoadWait) const;
  // Waits for a server:status after the first `from` ones saying `model` is ready.
  bool waitForModelReady(const std::string& model, size_t from = 0) const;

  // Sends `content` (to a new conversation when the id is empty) and waits for the turn's end.
  Turn send(const std::string& conversationId, const std::string& content) const;
  // Sends `content` and stops the answer at its first visible piece. The engine goes on
  // generating to the end of the answer's room even when the stream shows no more pieces, so
  // the stop lands while the answer still runs.
  Turn sendAndStop(const std::string& conversationId, const std::string& content) const;
  // Waits for the end of the turn whose events start after the first `from` chat:stream events.
  Turn waitForTurn(size_t from) const;
  std::vector<Json> messages(const std::string& conversationId) const;
  // The picker's entry for `model`.
  Json modelEntry(const std::string& model) const;

  RealEngineFolder folder;

 private:
  void stop();
  // Sends `content` and returns how many chat:stream events came before the turn's.
  size_t submit(const std::string& conversationId, const std::string& content) const;

  std::unique_ptr<Program> program_;
};

using quenlo::testing::TestProcess;

// A client of this folder's engine, straight to its port as any local program could call it.
httplib::Client engineClient(const RealEngineFolder& folder);
// The same with the engine's key, as the program calls it.
httplib::Client keyedEngineClient(const RealEngineFolder& folder);
// The first slot of `model` as the engine reports it (with its last task's prompt counts), or
// an empty object, the failure reported, when the engine does not answer.
Json firstSlot(const RealEngineFolder& folder, const std::string& model);

// The running processes whose command line (arguments joined by blanks) contains `text`.
std::vector<pid_t> processesWith(const std::string& text);

}  // namespace quenlo::app::testing
