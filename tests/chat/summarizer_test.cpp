// Background summaries against an engine that fails them: a summary takes the engine from the
// chat, so a failed one is not asked for again until more messages have fallen out, and a
// conversation gets only a few.
#include "chat/summarizer.h"
#include "service_fixture.h"
#include "support/local_server.h"

namespace quenlo::chat::testing {
namespace {

class FailingSummaryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    engine.on_post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error":{"code":500,"message":"context shift is disabled"}})", "application/json");
    });
    engine.start();
    client = std::make_shared<llm::Client>(engine.url(), "");
    summarizer = std::make_unique<Summarizer>(db_.get(), key);
    conversationID = newConversation();
  }

  // `count` more messages of the conversation fall out of the window.
  void fallOut(int count) {
    for (int i = 0; i < count; ++i) {
      store::Message message{.Role = leftOut.size() % 2 ? "assistant" : "user",
                             .Content = "turn " + std::to_string(leftOut.size()) + " about the trip to the mountains"};
      message.ID = addMessage(conversationID, message);
      leftOut.push_back(message);
    }
  }

  // Whether a turn now would start a summary; waits for it to end.
  bool turnStartsASummary() {
    bool started = summarizer->schedule(client, "m", conversationID, "", leftOut);
    summarizer->wait();
    return started;
  }

  quenlo::testing::LocalServer engine;
  std::shared_ptr<llm::Client> client;
  std::unique_ptr<Summarizer> summarizer;
  std::string conversationID;
  std::vector<store::Message> leftOut;
};

TEST_F(FailingSummaryTest, RetriedOnlyAfterMoreFellOutAndAtMostThreeTimes) {
  fallOut(6);
  EXPECT_TRUE(turnStartsASummary());
  EXPECT_FALSE(turnStartsASummary()) << "nothing fell out since the failure";
  fallOut(2);
  EXPECT_TRUE(turnStartsASummary()) << "more fell out";
  EXPECT_FALSE(turnStartsASummary());
  fallOut(2);
  EXPECT_TRUE(turnStartsASummary());
  fallOut(2);
  EXPECT_FALSE(turnStartsASummary()) << "three failed summaries are the limit";
  EXPECT_EQ(engine.requests().size(), 3u);
}

}  // namespace
}  // namespace quenlo::chat::testing
