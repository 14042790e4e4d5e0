// The smaller endpoints: what is sent, and how the engine's answers and errors come back.
#include <gtest/gtest.h>

#include "llm/client.h"
#include "support/local_server.h"

namespace quenlo::llm {
namespace {

using testing::LocalServer;

// A local HTTP server gives fixed answers, and the tests look at what the client makes of them and
// at the requests the server recorded.
class Auxiliary : public ::testing::Test {
 protected:
  // The routes are in place before the server starts, and the client is built last, from the
  // address of the running server.
  void SetUp() override {
    // The idle slot has none of the task and token keys, so the client must cope with their
    // absence; the busy one carries its decoded count inside next_token.
    server_.on_get("/slots", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"id":0,"n_ctx":2048,"speculative":false,"is_processing":false},
          {"id":1,"n_ctx":2048,"is_processing":true,"id_task":3,"n_prompt_tokens":12,"n_prompt_tokens_cache":8,
           "next_token":[{"has_next_token":true,"n_decoded":5}]}])", "application/json");
    });
    // The id in the request picks the outcome: "gone" gives a 404, "idle" a 200 that reports no
    // success, and other ids succeed.
    server_.on_post("/v1/chat/completions/control", [](const httplib::Request& req, httplib::Response& res) {
      auto id = nlohmann::json::parse(req.body)["id"].get<std::string>();
      if (id == "gone") {
        res.status = 404;
        res.set_content("not found", "text/plain");
      } else {
        res.set_content(id == "idle" ? R"({"success":false})" : R"({"success":true})", "application/json");
      }
    });
    server_.on_get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(R"({"error":"loading"})", "application/json");
    });
    // The entries come in reverse on purpose, index 1 before index 0, with values that show which
    // input each belongs to.
    server_.on_post("/v1/embeddings", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object":"list","model":"m","data":[{"embedding":[2],"index":1},{"embedding":[1],"index":0}]})",
                      "application/json");
    });
    server_.on_post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"x","choices":[]})", "application/json");
    });
    server_.start();
    client_.emplace(server_.url(), "");
  }

  LocalServer server_;
  std::optional<Client> client_;
};

// A space cannot stand raw in an HTTP request line, so the path compared here is the decoded form
// of what was sent. With no current model the query is left out entirely.
TEST_F(Auxiliary, SlotsNameTheCurrentModelEscapedAndMapTheEnginesKeys) {
  client_->SetCurrentModel("My Model");
  auto slots = client_->GetSlots(Context::background());
  ASSERT_TRUE(slots) << slots.error().message();
  EXPECT_EQ(server_.requests().back().path, "/slots?model=My Model");
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[0].task, "idle");
  EXPECT_EQ((*slots)[1].task, "processing");
  EXPECT_EQ((*slots)[1].n_prompt, 12);
  EXPECT_EQ((*slots)[1].n_predicted, 5);
  EXPECT_EQ((*slots)[1].n_cache_tokens, 8);
  EXPECT_EQ((*slots)[1].n_ctx, 2048);
  EXPECT_EQ((*slots)[1].model, "My Model");

  client_->SetCurrentModel("");
  ASSERT_TRUE(client_->GetSlots(Context::background()));
  EXPECT_EQ(server_.requests().back().path, "/slots");
}

// A 200 status is not enough: the body's success flag decides, and when it is false the whole body
// goes into the error message.
TEST_F(Auxiliary, StopThinkingReadsTheEnginesVerdict) {
  EXPECT_TRUE(client_->StopThinking(Context::background(), "c1"));
  EXPECT_EQ(client_->StopThinking(Context::background(), "gone").error().message(),
            "stop thinking returned status 404: not found");
  EXPECT_EQ(client_->StopThinking(Context::background(), "idle").error().message(),
            R"(stop thinking was not applied: {"success":false})");
}

// Unlike StopThinking, the health check leaves the body out of its message, so {"error":"loading"}
// must not appear.
TEST_F(Auxiliary, HealthErrorGivesOnlyTheStatus) {
  EXPECT_EQ(client_->HealthCheck(Context::background()).error().message(), "health check returned status 503");
}

// The client puts the answers in order by index, so data[0] belongs to "a" although the server
// listed it second. Members left unset in the request are omitted from the JSON rather than sent
// as empty strings.
TEST_F(Auxiliary, EmbeddingsComeBackInInputOrder) {
  auto response = client_->Embedding(Context::background(), {.input = {"a", "b"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->data.at(0).embedding, std::vector<double>{1});
  EXPECT_EQ(response->data.at(1).embedding, std::vector<double>{2});
  auto sent = nlohmann::json::parse(server_.requests().back().body);
  EXPECT_FALSE(sent.contains("model"));
  EXPECT_FALSE(sent.contains("encoding_format"));
}

// An empty document list is a success with no results, settled without asking the server.
TEST_F(Auxiliary, RerankWithoutDocumentsSendsNothing) {
  auto results = client_->Rerank(Context::background(), "q", {}, 3);
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  EXPECT_TRUE(server_.requests().empty());
}

// Only id and scale travel with the chat request; the adapter's path stays out. The scale 0.75 is
// exact in binary, so the dumped text can be compared literally.
TEST_F(Auxiliary, LoraScalesRideOnEveryChatRequest) {
  ASSERT_TRUE(client_->SetLoraAdapters(Context::background(), {{.id = 0, .path = "a.gguf", .scale = 0.75}}));
  ChatCompletionRequest request{.model = "m"};
  ASSERT_TRUE(client_->Chat(Context::background(), request));
  auto sent = nlohmann::json::parse(server_.requests().back().body);
  EXPECT_EQ(sent["lora"].dump(), R"([{"id":0,"scale":0.75}])");
}


// Numbers from outside (the page, the engine) that do not fit the member are refused, not
// wrapped or converted with undefined behaviour.
TEST(ReadMember, IntegersMustFitTheirMember) {
  struct Case {
    const char* json;
    bool accepted;
    int64_t id;
  };
  // 3.0 is a whole number and accepted. 18446744073709551615 fits an unsigned 64-bit integer but
  // not the signed member, whose largest value is 9223372036854775807; 9.3e18 lies just above that
  // too. The 27-digit number fits no 64-bit integer, so the parser delivers it as floating point.
  for (const Case& c : std::vector<Case>{{R"({"id": 3})", true, 3},
                                         {R"({"id": 3.0})", true, 3},
                                         {R"({"id": -777777001507263340988304952})", false, 0},
                                         {R"({"id": 18446744073709551615})", false, 0},
                                         {R"({"id": 9.3e18})", false, 0}}) {
    SCOPED_TRACE(c.json);
    LoraAdapter adapter;
    // The first check in the block is reached only if the conversion did not throw, so each case
    // is tested on exactly one of the two ways out.
    try {
      nlohmann::ordered_json::parse(c.json).get_to(adapter);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(adapter.id, c.id);
    } catch (const nlohmann::json::exception&) {
      EXPECT_FALSE(c.accepted);
    }
  }
}

}  // namespace
}  // namespace quenlo::llm
