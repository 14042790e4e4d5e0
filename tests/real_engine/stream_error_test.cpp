// The engine's own error event in the middle of a streamed answer, as a real llama-server
// writes it when a model's output does not match its template's format. The real engine cannot
// be made to do that on demand, so a proxy in front of it passes the engine's first chunks on
// and then ends the stream with the event in the engine's form: the program in remote mode
// keeps what was streamed and ends the turn with the engine's message, never with "done".
#include <gmock/gmock.h>

#include "real_engine_fixture.h"
#include "support/local_server.h"
#include "support/processes.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRemoteModel = "TinyChat-A-F32";
const std::string kEngineMessage = "The model produced output that does not match the expected peg-native format";

// The data events of an engine's streamed answer, in order.
std::vector<std::string> dataEvents(const std::string& body) {
  std::vector<std::string> events;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find("\n\n", at);
    events.push_back(body.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? body.size() : end;
  }
  return events;
}

// Forwards every call to the engine; a streamed answer is cut after its first `kept` data
// events (the role chunk and the first pieces) and ended with the engine's error event.
void proxyTo(quenlo::testing::LocalServer& proxy, int enginePort, size_t kept) {
  const auto forward = [enginePort, kept](const httplib::Request& request, httplib::Response& response) {
    httplib::Client engine("127.0.0.1", enginePort);
    engine.set_read_timeout(std::chrono::seconds(120));
    const bool streamed = request.method == "POST" && request.path == "/v1/chat/completions" &&
                          Json::parse(request.body, nullptr, false).value("stream", false);
    httplib::Headers headers;
    if (request.has_header("Authorization")) headers.emplace("Authorization", request.get_header_value("Authorization"));
    auto answer = request.method == "GET" ? engine.Get(request.target, headers)
                                          : engine.Post(request.target, headers, request.body,
                                                        request.get_header_value("Content-Type"));
    if (!answer) {
      response.status = 502;
      return;
    }
    response.status = answer->status;
    if (!streamed || answer->status != 200) {
      response.set_content(answer->body, answer->get_header_value("Content-Type"));
      return;
    }
    std::string cut;
    const auto events = dataEvents(answer->body);
    for (size_t i = 0; i < std::min(kept, events.size()); ++i) cut += events[i] + "\n\n";
    cut += "data: " + Json{{"error", {{"code", 500}, {"message", kEngineMessage}, {"type", "server_error"}}}}.dump() + "\n\n";
    response.set_content(cut, "text/event-stream");
  };
  proxy.on_get(".*", forward);
  proxy.on_post(".*", forward);
}

TEST_F(RealEngineTest, AnAnswerTheEngineEndsWithItsErrorIsKeptAndTheErrorShown) {
  const fs::path remoteModels = folder.path() / "remote-models";
  fs::create_directories(remoteModels);
  fs::create_symlink(quenlo::testing::tiny_models_folder() / kTinyChatA.file, remoteModels / kTinyChatA.file);
  const int port = quenlo::testing::free_loopback_port();
  TestProcess engine({quenlo::testing::real_engine_path().string(), "--host", "127.0.0.1", "--port", std::to_string(port),
                      "--models-dir", remoteModels.string(), "--no-models-autoload", "-c", "2048", "--threads", "1"},
                     folder.path() / "remote-engine.log");
  ASSERT_TRUE(engine.started());
  quenlo::testing::LocalServer proxy;
  proxyTo(proxy, port, 4);
  proxy.start();
  folder.writeConfig({{"engine_mode", "remote"}, {"api_base", proxy.url()}, {"model_path", ""}});
  fs::remove_all(folder.path() / "runtime");

  launch();
  ASSERT_TRUE(waitForModelReady(kRemoteModel)) << program().output();
  Turn turn;
  // The tiny model's random answer may end before its third piece: ask again.
  for (int attempt = 0; attempt < 5 && turn.text("token").empty(); ++attempt) turn = send("", "tell me about the sea");
  ASSERT_FALSE(turn.text("token").empty()) << Json(turn.events).dump(1);

  EXPECT_EQ(turn.end(), "error") << Json(turn.events).dump(1);
  EXPECT_THAT(turn.types(), ::testing::Not(::testing::Contains("done")));
  EXPECT_THAT(Json(turn.events).dump(), ::testing::HasSubstr(kEngineMessage));
  const auto stored = messages(turn.conversationId);
  ASSERT_EQ(stored.size(), 2u) << Json(stored).dump(1);
  EXPECT_EQ(stored[1]["content"], turn.text("token")) << "what the user saw is kept";
}

}  // namespace
}  // namespace quenlo::app::testing
