// The prompt cache warm-up: one warm-up per prompt, the newest prompt next, a user's request
// first; and, against a recording engine, that the warmed prefix is the one a turn then sends.
#include "chat/prompt_warmup.h"

#include <condition_variable>

#include "service_fixture.h"
#include "support/local_server.h"

namespace quenlo::chat::testing {
namespace {

// Warm-ups that record their keys; each one waits for release() unless it is cancelled.
class GatedSends {
 public:
  PromptWarmup::Job job(const std::string& key, Status outcome = {}) {
    return {key, [this, key, outcome](const Context& ctx) -> Status {
              std::unique_lock lock(mutex_);
              sent_.push_back(key);
              changed_.notify_all();
              while (!released_ && !ctx.done()) changed_.wait_for(lock, std::chrono::milliseconds(5));
              if (ctx.done()) return fail("cancelled");
              return outcome;
            }};
  }
  void hold() { released_ = false; }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `count` warm-ups have started.
  void awaitSent(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sent_.size() >= count; });
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = true;
  std::vector<std::string> sent_;
};

TEST(PromptWarmup, WarmsEachPromptOnceUntilTheModelIsLoadedAgain) {
  GatedSends sends;
  PromptWarmup warmup;
  warmup.request(sends.job("A"));
  warmup.wait();
  warmup.request(sends.job("A"));
  warmup.wait();
  warmup.forget();
  warmup.request(sends.job("A"));
  warmup.wait();
  warmup.request(sends.job("B"));
  warmup.wait();
  EXPECT_EQ(sends.sent(), (std::vector<std::string>{"A", "A", "B"}));
}

TEST(PromptWarmup, OnlyTheNewestPromptFollowsTheRunningWarmUp) {
  GatedSends sends;
  PromptWarmup warmup;
  sends.hold();
  warmup.request(sends.job("A"));
  sends.awaitSent(1);
  warmup.request(sends.job("B"));
  warmup.request(sends.job("C"));
  sends.release();
  warmup.wait();
  EXPECT_EQ(sends.sent(), (std::vector<std::string>{"A", "C"}));
}

TEST(PromptWarmup, AUsersRequestCancelsTheWarmUpAndCountsAsWarm) {
  GatedSends sends;
  PromptWarmup warmup;
  sends.hold();
  warmup.request(sends.job("A"));
  sends.awaitSent(1);
  warmup.request(sends.job("B"));  // queued, then dropped by the user's request
  warmup.yield("U");
  warmup.wait();  // returns: the running warm-up was cancelled
  sends.release();
  warmup.request(sends.job("U"));
  warmup.wait();
  EXPECT_EQ(sends.sent(), (std::vector<std::string>{"A"}));
}

TEST(PromptWarmup, AFailedWarmUpIsTriedAgain) {
  GatedSends sends;
  PromptWarmup warmup;
  warmup.request(sends.job("A", fail("engine busy")));
  warmup.wait();
  warmup.request(sends.job("A"));
  warmup.wait();
  EXPECT_EQ(sends.sent(), (std::vector<std::string>{"A", "A"}));
}

// An engine that records chat requests and answers "Hi", streamed or not as asked.
class RecordingEngine {
 public:
  RecordingEngine() {
    server_.on_post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body);
      if (!body.value("stream", false)) {
        res.set_content(R"({"id":"w","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"length"}]})",
                        "application/json");
        return;
      }
      res.set_content("data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"
                      "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
                      "text/event-stream");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<nlohmann::json> chats() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : server_.requests()) bodies.push_back(nlohmann::json::parse(request.body));
    return bodies;
  }

 private:
  quenlo::testing::LocalServer server_;
};

std::string systemText(const nlohmann::json& request) { return request["messages"][0]["content"].get<std::string>(); }

// The part of a system prompt before its time line: what the engine can reuse between requests.
std::string beforeTimeLine(const std::string& system) { return system.substr(0, system.find("\n\n当前时间")); }

TEST_F(ServiceTest, ANewPromptIsWarmedWithThePrefixTheNextTurnSends) {
  RecordingEngine engine;
  service->UpdateClient(std::make_shared<llm::Client>(engine.url(), ""));
  service->SetDetectedModelName("Plain");
  auto config = service->GetConfig();
  config.system_prompt = "Answer in verse.";
  service->UpdateConfig(config);
  service->WaitForBackgroundWork();
  service->UpdateConfig(config);  // the same prompt again: it is warm already
  service->WaitForBackgroundWork();

  ASSERT_TRUE(service->SendMessage(Context::background(), {.Content = "Hello", .SearchMode = "auto"}));
  service->WaitForBackgroundWork();
  auto chats = engine.chats();
  ASSERT_GE(chats.size(), 2u);
  const auto& warm = chats[0];
  EXPECT_EQ(warm["max_tokens"], 1);
  EXPECT_EQ(warm["model"], "Plain");
  EXPECT_NE(systemText(warm).find("Answer in verse."), std::string::npos);
  const auto& turn = chats[1];
  EXPECT_TRUE(turn.value("stream", false));
  EXPECT_EQ(beforeTimeLine(systemText(turn)), beforeTimeLine(systemText(warm)));
}

}  // namespace
}  // namespace quenlo::chat::testing
