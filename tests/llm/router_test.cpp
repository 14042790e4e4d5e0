// Router operations and the load wait, against a scripted /v1/models.
#include <gtest/gtest.h>

#include <mutex>

#include "llm/client.h"
#include "support/local_server.h"
#include "support/log_capture.h"

namespace quenlo::llm {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// extra is pasted as it stands right behind the status value, still inside the status object, so
// it has to start with a comma to add a field there. It can also start with "}," to close status
// and add fields to the entry itself. The last object it opens must then stay open, because the
// two closing braces added here end that object and the entry.
std::string entry(const std::string& id, const std::string& status, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","aliases":[],"status":{"value":")" + status + "\"" + extra + "}}";
}

// Builds the reply body around ready-made entries. Without entries it gives an empty data array.
std::string list(std::initializer_list<std::string> entries) {
  std::string body = R"({"data":[)";
  bool first = true;
  for (const auto& e : entries) {
    body += (first ? "" : ",") + e;
    first = false;
  }
  return body + "]}";
}

// Answers /v1/models with the scripted bodies in turn, repeating the last one.
class ScriptedRouter {
 public:
  // bodies must hold at least one element, because the handler takes size() - 1 as its last index.
  // The handler is registered before the server starts, so the first request already finds it, and
  // it captures this, so the object has to stay where it was built.
  explicit ScriptedRouter(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
    server_.on_get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // next_ goes on counting past the end of the script while the index stops at the last body.
      // That way polls() gives the number of requests, not the number of bodies used.
      const std::string& body = bodies_[std::min(next_, bodies_.size() - 1)];
      ++next_;
      // An empty string in the script stands for a server that is not ready and gives a 503
      // without a body.
      if (body.empty()) {
        res.status = 503;
        return;
      }
      res.set_content(body, "application/json");
    });
    server_.start();
  }
  Client client() { return Client(server_.url(), ""); }
  size_t polls() {
    // Requests are answered on the server's own threads, so the counter is read under the same
    // lock that guards its increment.
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  LocalServer server_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  size_t next_ = 0;
};

// Pauses of one millisecond keep the tests with several polls short. The poll timeout stays long
// enough for a local reply.
const WaitOptions kFast{.timing = {.poll_timeout = 1000ms, .not_ready_pause = 1ms, .ready_pause = 1ms}};

Status wait(ScriptedRouter& router, const std::string& name, WaitOptions options = kFast,
            std::chrono::milliseconds timeout = 5s) {
  return router.client().WaitForModelLoaded(Context::background(), name, timeout, options);
}

// "sleeping" counts as ready just like "loaded". In the second sequence the "loading" reply breaks
// the run begun by the first "loaded", so polls three and four make the pair. Both sequences
// therefore need exactly four polls; ending after one ready reply would give a lower count.
TEST(WaitForModelLoaded, NeedsTwoReadyPollsInARow) {
  for (auto sequence : std::vector<std::vector<std::string>>{
           {"loading", "loading", "loaded", "loaded"},
           {"loaded", "loading", "loaded", "sleeping"}}) {
    std::vector<std::string> bodies;
    for (const auto& status : sequence) bodies.push_back(list({entry("Qwen3-4B", status)}));
    ScriptedRouter router(bodies);
    EXPECT_TRUE(wait(router, "Qwen3-4B"));
    EXPECT_EQ(router.polls(), 4u);
  }
}

// A 503 and a body that is not JSON are both passed over, and the two ready replies after them
// still complete the wait.
TEST(WaitForModelLoaded, TransientFailuresAreRetried) {
  ScriptedRouter router({"", "not json", list({entry("m", "loaded")}), list({entry("m", "loaded")})});
  EXPECT_TRUE(wait(router, "m"));
}

TEST(WaitForModelLoaded, TerminalFailuresEndTheWaitAtOnce) {
  struct Case { std::vector<std::string> bodies; std::string error; };
  // The cases are a failed flag with an exit code, a "failed" status without one, an exit code
  // appearing after "loading" was seen, and a model that was listed before and is now gone. The
  // text in brackets appears only when the reply carries an exit code.
  std::vector<Case> cases{
      {{list({entry("m", "unloaded", R"(,"failed":true,"exit_code":1)")})}, "model m failed to load (exit_code=1)"},
      {{list({entry("m", "failed")})}, "model m failed to load"},
      {{list({entry("m", "loading")}), list({entry("m", "unloaded", R"(,"exit_code":139)")})},
       "model m crashed during loading (exit_code=139)"},
      {{list({entry("m", "loaded")}), list({entry("other", "loaded")})},
       "model m disappeared from model list (process crashed)"},
  };
  for (const auto& c : cases) {
    ScriptedRouter router(c.bodies);
    auto done = wait(router, "m");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    // Callers can tell a failed load from a timeout by the error kind, without reading the
    // message.
    EXPECT_TRUE(done.error().is(kModelLoadFailed)) << c.error;
  }
}

TEST(WaitForModelLoaded, ExactIdIsFollowedEvenWhenAFuzzyMatchIsListedFirst) {
  // The router sorts ids: "Qwen3-4B" comes before "Qwen3-4B-Instruct"; the wanted model's own
  // status must be read, not its neighbour's.
  ScriptedRouter router({list({entry("Qwen3-4B", "unloaded"), entry("Qwen3-4B-Instruct", "loaded")})});
  EXPECT_TRUE(wait(router, "Qwen3-4B-Instruct"));
}

TEST(WaitForModelLoaded, EndsAtTheDeadlineAndReportsProgress) {
  ScriptedRouter router({list({entry("m", "loading")})});
  std::vector<std::string> seen;
  WaitOptions options = kFast;
  options.progress = [&](int, const std::string& status) { seen.push_back(status); };
  // The script repeats "loading" for good, so only the 50 ms limit can end this wait. The limit
  // itself is quoted in the message.
  auto done = wait(router, "m", options, 50ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "model m did not become loaded within 50ms");
  EXPECT_TRUE(done.error().is(kModelLoadTimedOut));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "loading");
}

TEST(WaitForModelLoaded, CancellationEndsTheWait) {
  ScriptedRouter router({list({entry("m", "loading")})});
  auto ctx = Context::background().with_cancel();
  // The context is cancelled before the call, so the wait must report that and not run on to its
  // five second limit.
  ctx.cancel();
  auto done = router.client().WaitForModelLoaded(ctx, "m", 5s, kFast);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(kCanceled));
}

TEST(Matching, FuzzyRuleAndModelLookupOrder) {
  EXPECT_TRUE(FuzzyMatchModelID("Qwen3-4B-Q4_K_M", "qwen3-4b"));
  // Apart from case these two are equal, yet they do not match. "default" is an alias that marks
  // one model, so it is left to the exact alias lookup below.
  EXPECT_FALSE(FuzzyMatchModelID("Default", "default"));
  EXPECT_FALSE(FuzzyMatchModelID("llama", "default"));
  EXPECT_FALSE(FuzzyMatchModelID("alpha", "beta"));

  std::vector<ModelEntry> entries{{.id = "A-long"}, {.id = "A"}, {.id = "B", .aliases = {"default"}}};
  // The exact id wins although "A-long" is listed first and would match loosely. Then come
  // aliases, and last the loose match, as for "A-lo". With no match the result is a null pointer.
  EXPECT_EQ(FindModel(entries, "A")->id, "A");
  EXPECT_EQ(FindModel(entries, "default")->id, "B");
  EXPECT_EQ(FindModel(entries, "A-lo")->id, "A-long");
  EXPECT_EQ(FindModel(entries, "zzz"), nullptr);
}

TEST(Capabilities, RawShapesAndDetection) {
  using Json = nlohmann::ordered_json;
  // An object gives both its name and its type, in that order. A bare string counts as a list of
  // one, and a number gives an empty list instead of an error.
  EXPECT_EQ(parseCapabilitiesRaw(Json::parse(R"([{"name":"completion","type":"chat"}])")),
            (std::vector<std::string>{"completion", "chat"}));
  EXPECT_EQ(parseCapabilitiesRaw(Json("vision")), std::vector<std::string>{"vision"});
  EXPECT_TRUE(parseCapabilitiesRaw(Json(5)).empty());

  // The two lists are combined and case is ignored, so "Vision" gives image input and "audio"
  // gives audio input. Text input is set although neither list names it.
  auto caps = DetectCapabilities("m", {"Vision"}, {"audio"});
  EXPECT_TRUE(caps.image_input && caps.audio_input && caps.text_input);
  EXPECT_FALSE(caps.video_input || caps.reasoning);
}

TEST(ModelInfo, WithoutANameTheRunningModelIsPreferred) {
  LocalServer server;
  server.on_get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    // A comes first but is unloaded, so B must be chosen, which shows that a sleeping model counts
    // as running. The extra text closes B's status early and places meta and architecture beside
    // it.
    res.set_content(list({entry("A", "unloaded"), entry("B", "sleeping",
                          R"(},"meta":{"n_params":4.0e9,"size":123},"architecture":{"input_modalities":["text","image"])")}),
                    "application/json");
  });
  server.start();
  Client client(server.url(), "");
  auto info = client.GetModelInfo(Context::background());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "B");
  EXPECT_EQ(info->input_modalities, (std::vector<std::string>{"text", "image"}));
  ASSERT_TRUE(info->meta);
  EXPECT_EQ(info->meta->n_params, 4.0e9);
}

}  // namespace
}  // namespace quenlo::llm
