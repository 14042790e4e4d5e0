// Models from the hub, the way a newcomer gets them: the program starts with an empty models
// folder, the page asks for a download from a local hub whose first transfer breaks off, and
// the model arrives in models/<owner>__<repo>/, verified, without a restart in the engine's
// picker, where the real engine loads it and answers. A downloaded reranker is offered as one
// only when its header makes it one.
#include <gmock/gmock.h>

#include "real_engine_fixture.h"
#include "support/local_hub.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRepository[] = "quenlo-test/TinyChat-GGUF";

class RealEngineHubTest : public RealEngineTest {
 protected:
  // Asks for the download and waits for its end; the last event of it.
  Json download(const std::string& file, const std::string& role) {
    const size_t from = eventCount("hub:download");
    Json ask = {{"repository", kRepository}, {"name", file}, {"role", role}};
    const Json queued = result("DownloadHubModel", Json::array({ask}));
    EXPECT_TRUE(queued.is_object()) << queued.dump();
    const std::string id = queued.is_object() ? queued.value("id", "") : "";
    auto ended = waitForEvent("hub:download", from, [&](const Json& status) {
      return status["id"] == id && status["state"] != "queued" && status["state"] != "downloading";
    });
    if (!ended) {
      ADD_FAILURE() << "the download of " << file << " never ended";
      return Json::object();
    }
    return eventsSince("hub:download", 0)[*ended];
  }
};

TEST_F(RealEngineHubTest, ADownloadedModelIsInThePickerWithoutARestartAndAnswers) {
  const auto tiny = quenlo::testing::tiny_models_folder();
  quenlo::testing::LocalHub hub(kTinyChatA.file, quenlo::testing::read_file(tiny / kTinyChatA.file));
  hub.add(kTinyRerank.file, quenlo::testing::read_file(tiny / kTinyRerank.file));
  hub.cutAfter = 1 << 20;  // the first transfer breaks off after a mebibyte
  fs::remove_all(folder.path() / "models");
  folder.writeConfig({{"model_path", ""}, {"hub_endpoint", hub.api.url()}});
  launch();

  const Json done = download(kTinyChatA.file, "chat");
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_EQ(done["model_name"], kTinyChatA.name);
  const fs::path into = folder.path() / "models" / "quenlo-test__TinyChat-GGUF";
  EXPECT_EQ(quenlo::testing::read_file(into / kTinyChatA.file), hub.bytes);
  EXPECT_TRUE(hub.files.requests().back().has_header("Range")) << "the broken transfer was taken up where it stopped";

  ASSERT_TRUE(waitForModelReady(kTinyChatA.name)) << "the first model loads as the default";
  EXPECT_FALSE(modelEntry(kTinyChatA.name).empty());
  auto turn = send("", "hello from the hub");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);

  const Json reranker = download(kTinyRerank.file, "reranker");
  ASSERT_EQ(reranker.value("state", ""), "done") << reranker.dump();
  EXPECT_EQ(reranker["offer"], "reranker");
  EXPECT_EQ(reranker["path"], "models/quenlo-test__TinyChat-GGUF/" + kTinyRerank.file);

  // A chat model asked for as a reranker arrives, but is not offered as one.
  const Json notReranker = download(kTinyChatA.file, "reranker");
  ASSERT_EQ(notReranker.value("state", ""), "done") << notReranker.dump();
  EXPECT_EQ(notReranker["offer"], "");
  EXPECT_NE(notReranker.value("note", ""), "");
}

}  // namespace
}  // namespace quenlo::app::testing
