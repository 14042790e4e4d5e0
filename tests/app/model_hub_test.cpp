// The model hub's page methods on a started App with the stand-in engine and a local hub: the
// recommended models as the hub answers for them (available or not, the one to take marked), a
// download that is announced, lands in the picker and is listed with its size and repository,
// and the hub token, which is kept encrypted and reaches the hub endpoint only.
#include <gtest/gtest.h>

#include "support/local_hub.h"
#include "support/log_capture.h"
#include "started_app_fixture.h"

namespace quenlo::app::testing {
namespace {

using quenlo::testing::kHubToken;
using quenlo::testing::LocalHub;

constexpr char kRepository[] = "Qwen/Qwen3-0.6B-GGUF";
constexpr char kHubFile[] = "model-Q4_K_M.gguf";  // the local hub's file, in every repository

class ModelHubTest : public StartedAppTest {
 protected:
  void startWith(const LocalHub& hub) {
    writeModels({"own.gguf"});
    writeConfig("models/own.gguf", [&](config::Config& c) { c.hub_endpoint = hub.api.url(); });
    startWithModelReady("own");
  }
  // Asks for the download and waits for its end; the last event of it.
  Json download(const std::string& role = "chat") {
    const Json queued = call("DownloadHubModel", Json::array({{{"repository", kRepository}, {"name", kHubFile}, {"role", role}}}));
    const std::string id = queued.value("id", "");
    EXPECT_FALSE(id.empty()) << queued.dump();
    const auto ended = [&](const Json& status) {
      return status["id"] == id && status["state"] != "queued" && status["state"] != "downloading";
    };
    const auto told = events->waitFor("hub:download", anyEvent(ended));
    for (const auto& status : told) {
      if (ended(status)) return status;
    }
    ADD_FAILURE() << "the download never ended";
    return Json::object();
  }
};

TEST_F(ModelHubTest, RecommendedModelsComeWithTheHubsSizeTheirFitAndTheOneToTake) {
  LocalHub hub;
  hardware = {.CPUCores = 8, .RAMMB = 65536};
  startWith(hub);
  const Json recommended = call("GetRecommendedModels");
  ASSERT_TRUE(recommended.is_array()) << recommended.dump();
  ASSERT_FALSE(recommended.empty());
  int marked = 0;
  for (const auto& entry : recommended) {
    SCOPED_TRACE(entry.dump());
    // The local hub has a Q4_K_M file in every repository, and nothing else.
    const bool available = entry["quantization"] == "Q4_K_M";
    EXPECT_EQ(entry["available"], available);
    EXPECT_EQ(entry["size"], available ? static_cast<int64_t>(hub.bytes.size()) : 0);
    EXPECT_EQ(entry["unavailable_reason"] == "", available);
    if (available) {
      EXPECT_EQ(entry["model"]["name"], kHubFile);
    }
    marked += entry["recommended"].get<bool>();
    if (entry["recommended"]) {
      EXPECT_EQ(entry["role"], "chat");
      EXPECT_NE(entry["fit"], "too_large");
    }
    EXPECT_FALSE(entry["downloaded"]);
  }
  EXPECT_EQ(marked, 1);

  // A hub that has none of them: every entry unavailable, with its reason, and no error.
  hub.missing = true;
  const Json gone = call("GetRecommendedModels");
  ASSERT_TRUE(gone.is_array()) << gone.dump();
  for (const auto& entry : gone) {
    EXPECT_FALSE(entry["available"]);
    EXPECT_EQ(entry["unavailable_reason"], "模型中心上已没有这个仓库");
    EXPECT_FALSE(entry["recommended"]);
  }
}

TEST_F(ModelHubTest, ADownloadIsAnnouncedJoinsThePickerAndIsListedWithItsRepository) {
  LocalHub hub;
  startWith(hub);
  const Json done = download();
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_EQ(done["total"], static_cast<int64_t>(hub.bytes.size()));
  EXPECT_EQ(done["model_name"], "model");
  EXPECT_EQ(done["path"], std::string("models/Qwen__Qwen3-0.6B-GGUF/") + kHubFile);

  const Json picker = call("GetAvailableModels");
  EXPECT_TRUE(std::ranges::any_of(picker, [](const Json& option) { return option["name"] == "model"; })) << picker.dump();
  const Json downloaded = call("GetDownloadedModels");
  ASSERT_EQ(downloaded.size(), 2u) << downloaded.dump();
  for (const auto& entry : downloaded) {
    if (entry["model_name"] != "model") continue;
    EXPECT_EQ(entry["repository"], kRepository);
    EXPECT_EQ(entry["size"], static_cast<int64_t>(hub.bytes.size()));
  }
  const Json listed = call("GetModelDownloads");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "done");
  EXPECT_EQ(call("CancelModelDownload", Json::array({listed[0]["id"]})).value("refused", ""), "没有正在进行或等待中的这项下载");
}

TEST_F(ModelHubTest, TheHubTokenIsKeptEncryptedAndGoesToTheHubEndpointOnly) {
  LocalHub hub;
  hub.gated = true;
  quenlo::testing::LogCapture logs;
  startWith(hub);
  EXPECT_EQ(call("HasHubToken"), false);
  const Json refused = download();
  EXPECT_EQ(refused.value("state", ""), "failed");
  EXPECT_NE(refused.value("error", "").find("访问令牌"), std::string::npos) << "a gated repository asks for the token";

  EXPECT_EQ(call("SetHubToken", Json::array({kHubToken})), nullptr);
  EXPECT_EQ(call("HasHubToken"), true);
  EXPECT_EQ(download().value("state", ""), "done");
  ASSERT_FALSE(hub.files.requests().empty());
  for (const auto& request : hub.files.requests()) EXPECT_EQ(request.header("Authorization"), "");

  EXPECT_EQ(call("GetConfig").dump().find(kHubToken), std::string::npos);
  for (const auto& entry : logs.entries()) {
    EXPECT_EQ(entry.message.find(kHubToken), std::string::npos);
    for (const auto& field : entry.fields) EXPECT_EQ(field.value.dump().find(kHubToken), std::string::npos) << entry.message;
  }
  stop();
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path() / "data")) {
    if (!file.is_regular_file()) continue;
    EXPECT_EQ(quenlo::testing::read_file(file.path()).find(kHubToken), std::string::npos) << file.path() << " holds the token in the clear";
  }
}

}  // namespace
}  // namespace quenlo::app::testing
