// The service against the stand-in engine: capability detection of a vision and a text model,
// and the background summary of a long conversation.
#include "service_fixture.h"

#include "stand_in_process.h"
#include "support/log_capture.h"

namespace quenlo::chat::testing {
namespace {

using quenlo::testing::GgufFileLayout;
using quenlo::testing::StandInProcess;

// Adds a running engine and a client to the database and service of the base fixture. The client
// is shared: load() drives the engine through the same object the service uses.
class StandInServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base has to run first, as it creates the service that receives the client below.
    ServiceTest::SetUp();
    GgufFileLayout text{.architecture = "qwen3", .chat_template = std::string(quenlo::testing::kPlainChatTemplate)};
    GgufFileLayout projector{.architecture = "clip", .projector = true, .vision = true};
    // Two models are served: a single file, named without its extension, and a folder that pairs a
    // model file with a projector and is named after the folder.
    auto started = StandInProcess::start({.models = {{"Text-4B.gguf", text},
                                                     {"Vision/model.gguf", {}},
                                                     {"Vision/mmproj-model.gguf", projector}}});
    ASSERT_TRUE(started) << started.error();
    engine = std::move(*started);
    client = std::make_shared<llm::Client>(engine->base_url(), "");
    service->UpdateClient(client);
  }

  // Loads a model, waits until it is ready, then points the config at its file, so that name and
  // path describe the same model. The 20 seconds cover both engine calls together; the wait itself
  // may take 15 of them.
  void load(const std::string& model, const std::string& file) {
    auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
    ASSERT_TRUE(client->LoadModel(ctx, model));
    ASSERT_TRUE(client->WaitForModelLoaded(ctx, model, std::chrono::seconds(15)));
    auto config = service->GetConfig();
    config.model_path = (engine->models_dir() / file).string();
    service->UpdateConfig(config);
  }

  std::unique_ptr<StandInProcess> engine;
  std::shared_ptr<llm::Client> client;
};

TEST_F(StandInServiceTest, DetectsVisionAndTextModels) {
  load("Vision", "Vision/model.gguf");
  ASSERT_TRUE(service->DetectModelArchitectureForModel("Vision"));
  auto vision = service->GetModelCapabilities();
  EXPECT_TRUE(vision.image_input);
  EXPECT_TRUE(vision.mmproj_loaded);
  EXPECT_TRUE(vision.tool_call_support);  // the default template offers tools
  EXPECT_EQ(vision.thinking_mode, "none");
  // No name had been set before, so the first detection supplies it.
  EXPECT_EQ(service->GetDetectedModelName(), "Vision");

  load("Text-4B", "Text-4B.gguf");
  ASSERT_TRUE(service->DetectModelArchitectureForModel("Text-4B"));
  auto text = service->GetModelCapabilities();
  EXPECT_FALSE(text.image_input);
  EXPECT_FALSE(text.mmproj_loaded);
  EXPECT_FALSE(text.tool_call_support);
  EXPECT_EQ(text.thinking_mode, "template");  // qwen3 architecture in the header
  EXPECT_TRUE(text.soft_switch_support);
  // The name follows the switch, not detection, once one is set.
  EXPECT_EQ(service->GetDetectedModelName(), "Vision");
  EXPECT_EQ(service->turnSnapshot().requestModelName(), "Vision");

  // Nothing is expected to answer at this address, so detection already fails when it asks for the
  // model info. The capabilities found last must survive that failure.
  service->UpdateClient(std::make_shared<llm::Client>("http://127.0.0.1:1", ""));
  auto missing = service->DetectModelArchitectureForModel("Text-4B");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to get model info: "));
  EXPECT_EQ(service->GetModelCapabilities(), text);
}

TEST_F(StandInServiceTest, SummarisesWhatFellOutInTheBackground) {
  load("Text-4B", "Text-4B.gguf");
  // Set before any snapshot is taken, so the snapshots below carry the name of the loaded model.
  service->SetDetectedModelName("Text-4B");
  auto conv = newConversation();
  std::vector<store::Message> stored;
  // The request starts with the system prompt and the stored list does not, so stored[i] matches
  // request[i + 1].
  std::vector<llm::ChatMessage> request{llm::NewTextMessage("system", "prompt")};
  for (int i = 0; i < 10; ++i) {
    store::Message message{.Role = i % 2 ? "assistant" : "user",
                           .Content = "turn " + std::to_string(i) + " about the trip to the mountains"};
    addMessage(conv, message);
    // addMessage works on a copy, so the local message never gets its ID. The newest row is read
    // back to obtain the message as stored.
    stored.push_back(*store::GetMessagesByConversation(*db_, conv, key).value().rbegin());
    request.push_back(llm::NewTextMessage(message.Role, message.Content));
  }
  // Turns 0 to 3 are the ones that fell out of the window.
  std::vector<store::Message> leftOut(stored.begin(), stored.begin() + 4);

  quenlo::testing::LogCapture logs;
  auto result = service->compressHistory(service->turnSnapshot(), request, 4096, "", leftOut, conv);
  // Eleven messages less the four left out: the system prompt and turns 4 to 9.
  EXPECT_EQ(result.messages.size(), 7u);
  EXPECT_EQ(result.trimmedCount, 4);
  // The summary is written by background work, so reading the store before this wait could find
  // none.
  service->WaitForBackgroundWork();
  auto summary = store::GetConversationSummary(*db_, conv, key);
  ASSERT_TRUE(summary);
  // The stand-in echoes the start of the transcript it was asked to summarise.
  EXPECT_NE(summary->find("turn 0 about the trip"), std::string::npos) << *summary;

  // The same messages again: nothing new fell out, so no second summary is asked for.
  service->compressHistory(service->turnSnapshot(), request, 4096, *summary, leftOut, conv);
  // A second summary would also run in the background; waiting makes sure it would be in the log
  // before the count, which covers both calls.
  service->WaitForBackgroundWork();
  EXPECT_EQ(logs.count("[summarizer] 摘要生成成功"), 1u);
}

}  // namespace
}  // namespace quenlo::chat::testing
