// The engine methods of the page: their guards, slot save and restore in the engine's own form
// (against the stand-in and a recording server), the LoRA file dialog and the fallbacks without
// a chat service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/local_server.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

using EngineMethodsTest = AppTest;

// The App is never given a client, and every call must answer with the same error instead of
// reaching for one. The calls return different result types, which `statusOf` reduces to a Status
// so that they fit one table.
TEST_F(EngineMethodsTest, EngineCallsNeedAClient) {
  // `StopThinking` takes the running record, so its row publishes one first. The later rows share
  // that App and run with its stores and chat service already open.
  const std::pair<const char*, std::function<Status(App&)>> calls[] = {
      {"StopThinking", [](App& a) { return a.engineMethods().StopThinking(AppTestAccess::publishRunning(a)); }},
      {"DeleteModel", [](App& a) { return a.engine().deleteModel("m"); }},
      {"CountTokens", [](App& a) { return statusOf(a.engine().countTokens({})); }},
      {"Tokenize", [](App& a) { return statusOf(a.engine().tokenize("x")); }},
      {"ApplyTemplate", [](App& a) { return statusOf(a.engine().applyTemplate({})); }},
      {"GetLoraAdapters", [](App& a) { return statusOf(a.engine().loraAdapters()); }},
      {"SetLoraAdapters", [](App& a) { return a.engine().setLoraAdapters({}); }},
      {"GetSlots", [](App& a) { return statusOf(a.engine().slots()); }},
      {"SaveSlot", [](App& a) { return a.engine().saveSlot(0); }},
      {"RestoreSlot", [](App& a) { return a.engine().restoreSlot(0); }},
  };
  for (const auto& [label, call] : calls) {
    auto result = call(app());
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error().message(), "客户端未初始化") << label;
  }
}

TEST_F(EngineMethodsTest, WithoutServiceOrSupervisor) {
  // With a client set, the missing client can no longer be the reason for the refusal. No running
  // record is published, so the call stops at the missing service.
  AppTestAccess::setClient(app(), std::make_shared<llm::Client>("http://127.0.0.1:1", ""));
  auto stop = call("StopThinking");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "服务未初始化");
  EXPECT_EQ(app().engine().engineOutput(), "");
  EXPECT_EQ(app().engineMethods().GetModelCapabilities(), llm::ModelCapabilities{.text_input = true});
}

TEST_F(EngineMethodsTest, LoraFileDialog) {
  desktop->nextAnswer = std::string("/home/u/adapter.gguf");
  EXPECT_EQ(app().engineMethods().SelectLoraFile().value_or(""), "/home/u/adapter.gguf");
  ASSERT_EQ(desktop->openFileCalls.size(), 1u);
  // This reference points into the desktop's vector. The second dialog below appends to that
  // vector and may move its elements, so `call` must not be read after it.
  const OpenFileCall& call = desktop->openFileCalls[0];
  EXPECT_EQ(call.title, "选择 LoRA 适配器");
  ASSERT_EQ(call.filters.size(), 2u);
  EXPECT_EQ(call.filters[0].name, "LoRA 适配器文件");
  EXPECT_EQ(call.filters[0].pattern, "*.gguf;*.bin;*.safetensors");
  EXPECT_EQ(call.filters[1].name, "所有文件");
  EXPECT_EQ(call.filters[1].pattern, "*.*");

  // A dialog that fails is an error with a prefix of its own, and the desktop's reason is kept
  // behind it.
  desktop->nextAnswer = std::unexpected(Error("no portal"));
  auto failed = app().engineMethods().SelectLoraFile();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "选择文件失败: no portal");
}

TEST_F(EngineMethodsTest, SlotRequestsTakeTheEngineFormAndReportItsAnswer) {
  quenlo::testing::LocalServer server;
  // The handler refuses save and restore alike, with a status and a body that must both turn up in
  // the error text.
  server.on_post(R"(/slots/(\d+))", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("slot endpoint missing", "text/plain");
  });
  server.start();
  AppTestAccess::setClient(app(), std::make_shared<llm::Client>(server.url(), "secret"));

  // No current model is set yet, so the request fails while it is being built and the server sees
  // nothing.
  auto noModel = app().engine().saveSlot(3);
  ASSERT_FALSE(noModel);
  EXPECT_EQ(noModel.error().message(), "创建保存 slot 请求失败: no model is loaded");
  EXPECT_TRUE(server.requests().empty());

  // The space in the name shows where it is replaced: the file becomes "slot-Qwen3_8B-3.bin",
  // while the model field and the query keep "Qwen3 8B".
  AppTestAccess::setCurrentModel(app(), "Qwen3 8B");
  auto saved = app().engine().saveSlot(3);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "保存 slot 返回状态 404: slot endpoint missing");
  auto restored = app().engine().restoreSlot(3);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "恢复 slot 返回状态 404: slot endpoint missing");

  const auto requests = server.requests();
  // Two requests, one save and one restore: the refused call without a model added none.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/slots/3?action=save&model=Qwen3 8B");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            nlohmann::json({{"filename", "slot-Qwen3_8B-3.bin"}, {"model", "Qwen3 8B"}}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].path, "/slots/3?action=restore&model=Qwen3 8B");

  // With the server gone there is no status to report, so the message takes the form for a failed
  // request instead of the one for a returned status.
  server.stop();
  auto unreachable = app().engine().restoreSlot(3);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), StartsWith("恢复 slot 请求失败: "));
}

using SlotEngineTest = EngineAppTest;

TEST_F(SlotEngineTest, SavesAndRestoresTheCacheOfTheCurrentModel) {
  // The files must be there before `startEngine`, which generates the preset file that the engine
  // is started on.
  writeModels({"Qwen3-8B-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M.gguf"});
  const fs::path slots = dir / "slots";
  fs::create_directories(slots);
  startEngine({"--slot-save-path", slots.string()});
  loadModel("Qwen3-8B");
  // `loadModel` speaks to the engine through the client alone, so the App has to be told
  // separately which model is current.
  AppTestAccess::setCurrentModel(app(), "Qwen3-8B");

  ASSERT_TRUE(app().engine().saveSlot(0));
  EXPECT_TRUE(fs::exists(slots / "slot-Qwen3-8B-0.bin"));
  ASSERT_TRUE(app().engine().restoreSlot(0));

  // Another model never reads this model's cache.
  loadModel("gemma-3-4b-it");
  AppTestAccess::setCurrentModel(app(), "gemma-3-4b-it");
  // The file name carries the current model's name, so slot 0 now means a file for gemma that was
  // never saved, and the engine answers 400 although the Qwen3 file for slot 0 exists.
  auto foreign = app().engine().restoreSlot(0);
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(), StartsWith("恢复 slot 返回状态 400: "));
}

}  // namespace
}  // namespace quenlo::app::testing
