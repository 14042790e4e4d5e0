// The keeper of the reranker and the embedding model beside the chat model, against the stand-in
// engine: what runs is left alone, what does not is loaded, and what cannot run is reported once
// and not asked for without end.
#include <gtest/gtest.h>

#include "app/auxiliary_model_keeper.h"
#include "stand_in_process.h"
#include "support/log_capture.h"

namespace quenlo::app {
namespace {

using namespace std::chrono_literals;
using models::AuxiliaryModel;
using models::AuxiliaryRole;

class AuxiliaryModelKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quenlo::testing::StandInOptions options;
    // Without autoload a model runs only after an explicit load request, so a status of "unloaded"
    // proves that nobody asked for it.
    options.flags = {"--no-models-autoload", "--models-max", "3"};
    options.models = {{"Chat-Q4_K_M.gguf"}, {"Ranker-Q8_0.gguf"}};
    // The "broken" section names a file that is not among the models written above: the engine
    // knows the name, but its load fails.
    options.preset =
        "[chat]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\n\n"
        "[ranker]\nmodel = {models_dir}/Ranker-Q8_0.gguf\nreranking = 1\n\n"
        "[broken]\nmodel = {models_dir}/missing.gguf\n";
    options.env = {{"STAND_IN_LOAD_SECONDS", "0.05"}};
    auto started = quenlo::testing::StandInProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    engine_ = std::move(*started);
    client_.emplace(engine_->base_url(), "");
  }

  void check(const std::vector<AuxiliaryModel>& wanted, const std::string& chatModel = "chat") {
    keeper_.check(Context::background().with_timeout(10s), *client_, wanted, chatModel);
  }

  Status waitLoaded(const std::string& name) {
    return client_->WaitForModelLoaded(Context::background(), name, 10s,
                                       {.timing = {.poll_timeout = 2000ms, .not_ready_pause = 5ms, .ready_pause = 5ms}});
  }

  // A failed query returns its error text, so a mismatch in a test shows the reason.
  std::string statusOf(const std::string& name) {
    auto status = client_->GetModelStatus(Context::background().with_timeout(5s), name);
    return status ? status->status : status.error().message();
  }

  std::unique_ptr<quenlo::testing::StandInProcess> engine_;
  std::optional<llm::Client> client_;
  std::vector<std::pair<std::string, std::string>> reports_;
  // Declared after `reports_`, which the callback fills, so the keeper is destroyed first.
  AuxiliaryModelKeeper keeper_{[this](const AuxiliaryModel& model, const std::string& error) {
    reports_.emplace_back(model.id, error);
  }};
};

TEST_F(AuxiliaryModelKeeperTest, LoadsWhatDoesNotRunAndSkipsTheChatModel) {
  // "chat" is wanted here and is also the chat model that `check` passes by default, so only
  // "ranker" may be loaded.
  check({{"ranker", AuxiliaryRole::reranker}, {"chat", AuxiliaryRole::embedding}});
  ASSERT_TRUE(waitLoaded("ranker"));
  EXPECT_EQ(statusOf("chat"), "unloaded") << "the chat model is not the keeper's to load";
  check({{"ranker", AuxiliaryRole::reranker}});
  EXPECT_TRUE(reports_.empty());

  // Unloaded behind the keeper's back (evicted): loaded again at the next check.
  ASSERT_TRUE(client_->UnloadModel(Context::background().with_timeout(5s), "ranker"));
  check({{"ranker", AuxiliaryRole::reranker}});
  EXPECT_TRUE(waitLoaded("ranker"));
}

TEST_F(AuxiliaryModelKeeperTest, AModelThatCannotRunIsReportedOnceAndTriedABoundedNumberOfTimes) {
  quenlo::testing::LogCapture logs;
  const std::vector<AuxiliaryModel> wanted = {{"broken", AuxiliaryRole::reranker},
                                              {"nomic-embed", AuxiliaryRole::embedding}};
  // Three rounds more than the limit: with a limit of 3 there would be six checks but only three
  // load lines in the log.
  for (int round = 0; round < AuxiliaryModelKeeper::kMaxLoadAttempts + 3; ++round) {
    check(wanted);
    (void)waitLoaded("broken");  // fails: the file is missing
  }
  ASSERT_EQ(reports_.size(), 2u);
  // "nomic-embed" is reported first although it is second in the list: the engine lacks the name,
  // while "broken" has to fail a load before there is anything to report.
  EXPECT_EQ(reports_[0], (std::pair<std::string, std::string>{"nomic-embed", "the engine has no model of this name"}));
  EXPECT_EQ(reports_[1].first, "broken");
  EXPECT_EQ(reports_[1].second.rfind("loading failed", 0), 0u) << reports_[1].second;
  EXPECT_EQ(logs.count("[server] loading auxiliary model"), static_cast<size_t>(AuxiliaryModelKeeper::kMaxLoadAttempts));
}

}  // namespace
}  // namespace quenlo::app
