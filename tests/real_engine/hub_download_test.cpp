// A model from the hub: TinyChat-A downloaded from a local hub into models/<owner>__<repo>/,
// verified, and then loaded by the real engine, which answers with it.
#include <gmock/gmock.h>

#include "hub/file_download.h"
#include "real_engine_fixture.h"
#include "support/local_hub.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

using RealEngineHubTest = RealEngineTest;

TEST_F(RealEngineHubTest, ADownloadedModelLoadsAndAnswers) {
  quenlo::testing::LocalHub hub(kTinyChatA.file,
                                quenlo::testing::read_file(quenlo::testing::tiny_models_folder() / kTinyChatA.file));
  hub.cutAfter = 1 << 20;  // the first try breaks off after a mebibyte
  const auto client = hub.client();
  auto files = client.ListFiles(Context::background(), "quenlo-test/TinyChat-GGUF", "main");
  ASSERT_TRUE(files) << files.error().message();
  auto model = std::ranges::find(*files, kTinyChatA.file, &hub::HubFile::path);
  ASSERT_NE(model, files->end());
  fs::remove_all(folder.path() / "models");
  const fs::path into = folder.path() / "models" / "quenlo-test__TinyChat-GGUF";
  const hub::FileDownload download{.repository = "quenlo-test/TinyChat-GGUF", .revision = quenlo::testing::kHubCommit,
                                   .file = *model, .folder = into};
  ASSERT_FALSE(hub::DownloadFile(Context::background(), client, download));
  auto resumed = hub::DownloadFile(Context::background(), client, download);
  ASSERT_TRUE(resumed) << resumed.error().message();

  folder.writeConfig({{"model_path", fs::relative(*resumed, folder.path()).string()}});
  start(kTinyChatA.name);
  auto turn = send("", "hello from the hub");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
}

}  // namespace
}  // namespace quenlo::app::testing
