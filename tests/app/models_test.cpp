// The model catalogue of the App: the preset file it writes (with the reranker's section), its
// rewrite without a projector, the picker's list against the engine and the deletion of a
// model's files.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "system/smart_params.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using quenlo::testing::read_file;

// Two models and two projectors. The gemma projector matches its model by name; the Qwen2.5-VL one
// matches neither model, so with two projectors in the folder Qwen3-8B must end up with none.
const std::vector<std::string> kCatalogue = {"Qwen3-8B-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M.gguf",
                                             "mmproj-gemma-3-4b-it-F16.gguf", "mmproj-Qwen2.5-VL-F16.gguf"};

// A catalogue of two chat models, with gemma as the configured default, and a reranker that lies
// outside the models folder. The tests compare the written preset file with the text sections()
// builds, so a change of SetUp or of the file format has to be made in both places.
class CatalogueTest : public EngineAppTest {
 protected:
  void SetUp() override {
    writeModels(kCatalogue);
    quenlo::testing::write_gguf_file(dir / "rerankers/bge-reranker-v2-m3-Q8_0.gguf");
    config::Config config = config::DefaultConfig();
    config.model_path = "models/gemma-3-4b-it-Q4_K_M.gguf";
    // The reranker is given by its full path here; the cases of MarksOnlyAnExistingReranker use
    // paths relative to the application folder instead.
    config.reranker_model_path = (dir / "rerankers/bge-reranker-v2-m3-Q8_0.gguf").string();
    AppTestAccess::setConfig(app(), config);
  }

  std::string path(const std::string& relative) const { return (dir / relative).string(); }

  // Builds the whole text after the globals, in file order: the models first, the reranker last.
  // Only gemma carries "alias = default", because config.model_path names its file, and only its
  // projector line depends on the argument. Each section ends with a blank line, which the
  // byte-for-byte comparison includes.
  std::string sections(bool withProjector) const {
    return "[Qwen3-8B]\nmodel = " + path("models/Qwen3-8B-Q4_K_M.gguf") +
           "\njinja = 1\nsleep-idle-seconds = 120\n\n"
           "[gemma-3-4b-it]\nmodel = " + path("models/gemma-3-4b-it-Q4_K_M.gguf") + "\n" +
           (withProjector ? "mmproj = " + path("models/mmproj-gemma-3-4b-it-F16.gguf") + "\n" : "") +
           "alias = default\njinja = 1\nsleep-idle-seconds = 120\n\n"
           "[bge-reranker-v2-m3]\nmodel = " + path("rerankers/bge-reranker-v2-m3-Q8_0.gguf") +
           "\njinja = 1\nsleep-idle-seconds = 120\nreranking = 1\n\n";
  }
};

// Follows one catalogue through two writes: the full file first, then the rewrite without gemma's
// projector. Both are compared as whole files, so an extra key, a changed order or a lost blank
// line fails the test.
TEST_F(CatalogueTest, WritesThePresetFileAndKeepsTheCatalogue) {
  AppTestAccess::setHardware(app(), testHardware());
  ASSERT_TRUE(AppTestAccess::generatePresetFile(app()));

  // The global context size is the one calculated for the default model, gemma, on the test
  // hardware; another default model could give another number.
  const int contextSize =
      system::CalculateSmartParams(testHardware(), path("models/gemma-3-4b-it-Q4_K_M.gguf")).ContextSize;
  const std::string globals = "[*]\nctx-size = " + std::to_string(contextSize) + "\n";
  EXPECT_EQ(read_file(dir / "router-preset.ini"), globals + "mmproj-offload = 1\npooling = mean\n\n" + sections(true));

  // The picker's catalogue holds the models only; the switch needs their relative paths.
  const auto presets = AppTestAccess::presets(app());
  // The file has three model sections but the presets are two: the reranker is written for the
  // engine without becoming a choice in the picker. Index 1 is gemma, after Qwen3-8B.
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[1].MmprojPath, path("models/mmproj-gemma-3-4b-it-F16.gguf"));
  EXPECT_TRUE(presets[1].MmprojVision);
  EXPECT_EQ(AppTestAccess::presetRelPaths(app()),
            (std::map<std::string, std::string>{{"Qwen3-8B", "models/Qwen3-8B-Q4_K_M.gguf"},
                                                {"gemma-3-4b-it", "models/gemma-3-4b-it-Q4_K_M.gguf"}}));

  // A projector that broke loading goes; the reranker stays; the globals keep only the context.
  EXPECT_FALSE(AppTestAccess::regeneratePresetWithoutMmproj(app(), "Qwen3-8B")) << "it has no projector";
  // Both refusals, no projector and an unknown name, come before the successful rewrite, so the
  // comparison below would also show a change they had wrongly made to the reranker or to
  // Qwen3-8B.
  EXPECT_FALSE(AppTestAccess::regeneratePresetWithoutMmproj(app(), "unknown"));
  ASSERT_TRUE(AppTestAccess::regeneratePresetWithoutMmproj(app(), "gemma-3-4b-it"));
  EXPECT_EQ(read_file(dir / "router-preset.ini"), globals + "\n" + sections(false));
  // The presets in memory change along with the file; otherwise the picker would still offer
  // vision for a model now loaded without its projector.
  EXPECT_FALSE(AppTestAccess::presets(app())[1].MmprojVision);
}

// No hardware is set in this test, so there is nothing to calculate a context size from: the whole
// [*] section is left out, and the model sections are the same as with it.
TEST_F(CatalogueTest, WritesNoGlobalsBeforeTheHardwareIsKnown) {
  ASSERT_TRUE(AppTestAccess::generatePresetFile(app()));
  EXPECT_EQ(read_file(dir / "router-preset.ini"), sections(true));
}

// The section headers of a preset file, and each section's lines.
std::map<std::string, std::string> sectionsOf(const std::string& text) {
  std::map<std::string, std::string> found;
  std::string current;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      // Indexing the map with the header creates its entry at once, so a section without lines
      // still shows up among the headers.
      current = line;
      found[current];
    } else if (!line.empty()) {
      // Blank lines are skipped, so the text of a section does not depend on the spacing between
      // sections. Two sections with the same header would be merged into one entry here.
      found[current] += line + "\n";
    }
  }
  return found;
}

// Each case must give the same three sections; only the "reranking" mark may differ. That
// separates two questions: whether the model is listed, and whether the configured path names an
// existing file.
TEST_F(CatalogueTest, MarksOnlyAnExistingReranker) {
  const struct {
    const char* label;
    std::string configured;
    bool marked;
  } cases[] = {
      // Inside the models folder it is a catalogue model already: marked, not written twice.
      {"in the models folder", "models/bge-reranker-v2-m3-Q8_0.gguf", true},
      {"missing file", "rerankers/absent-Q8_0.gguf", false},
      {"none configured", "", false},
  };
  // The same file name now exists in models/ and in rerankers/. Each case replaces the configured
  // path from SetUp, so the copy in rerankers/ is not the configured one in any of them.
  writeModels({"bge-reranker-v2-m3-Q8_0.gguf"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config::Config config = app().settings().GetConfig();
    config.reranker_model_path = c.configured;
    AppTestAccess::setConfig(app(), config);
    ASSERT_TRUE(AppTestAccess::generatePresetFile(app()));
    const auto sections = sectionsOf(read_file(dir / "router-preset.ini"));
    std::vector<std::string> headers;
    for (const auto& [header, lines] : sections) headers.push_back(header);
    // The headers come out of a std::map sorted by character code, upper case before lower: Q, b,
    // g. The order says nothing about the file; the check is that no section is missing or added.
    EXPECT_THAT(headers, ElementsAre("[Qwen3-8B]", "[bge-reranker-v2-m3]", "[gemma-3-4b-it]"));
    EXPECT_EQ(sections.at("[bge-reranker-v2-m3]").find("reranking = 1\n") != std::string::npos, c.marked);
    EXPECT_THAT(sections.at("[gemma-3-4b-it]"), Not(HasSubstr("reranking")));
  }
}

TEST_F(CatalogueTest, TheRerankerAnswersUnderTheIdTheChatEngineUses) {
  // The engine is started and the reranker loaded before the request, and the request names it by
  // its section header, "bge-reranker-v2-m3", not by its file name.
  startEngine();
  loadModel("bge-reranker-v2-m3");
  auto ranked = client->Rerank(Context::background().with_timeout(std::chrono::seconds(10)), "green tea",
                               {"black coffee", "green tea leaves"}, 2, "bge-reranker-v2-m3");
  ASSERT_TRUE(ranked) << ranked.error().message();
  ASSERT_FALSE(ranked->empty());
  // The index is the position in the list passed in, counted from 0: 1 is "green tea leaves", the
  // better match for the query, ranked first although it was given second.
  EXPECT_EQ(ranked->front().index, 1);
}

TEST_F(CatalogueTest, ListsTheModelsWithTheEngineStatuses) {
  startEngine();
  // The engine already runs, but the App is told it is not ready. The list must still come back,
  // from the catalogue alone, with no model shown as loaded.
  AppTestAccess::setServerReady(app(), false);
  auto beforeReady = app().engine().availableModels();
  ASSERT_TRUE(beforeReady);
  for (const auto& option : *beforeReady) EXPECT_FALSE(option.is_loaded) << "not asked before the engine is ready";

  AppTestAccess::setServerReady(app(), true);
  loadModel("gemma-3-4b-it");
  auto models = app().engine().availableModels();
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u) << "the reranker is no chat model";
  const ModelOption& qwen = (*models)[0];
  const ModelOption& gemma = (*models)[1];
  EXPECT_EQ(qwen.name, "Qwen3-8B");
  // The two models differ on purpose in status, default mark and projector, so a value taken from
  // the wrong entry shows up.
  EXPECT_EQ(qwen.status, "unloaded");
  EXPECT_FALSE(qwen.is_loaded) << "listed by the engine, but not running";
  EXPECT_FALSE(qwen.is_default);
  EXPECT_EQ(gemma.name, "gemma-3-4b-it");
  EXPECT_EQ(gemma.file_name, "gemma-3-4b-it-Q4_K_M.gguf");
  EXPECT_EQ(gemma.model_path, path("models/gemma-3-4b-it-Q4_K_M.gguf"));
  EXPECT_EQ(gemma.status, "loaded");
  EXPECT_TRUE(gemma.is_loaded);
  // The default mark follows config.model_path, not the loaded state; gemma happens to be both
  // here.
  EXPECT_TRUE(gemma.is_default);
  EXPECT_TRUE(gemma.mmproj_vision);
  EXPECT_FALSE(gemma.mmproj_audio);
}

// Models in the user's other folders are used where they lie, under names of their own, and are
// never deleted; a folder that is missing or empty leaves a catalogue without models, not an
// error, so the engine can start and take a folder later.
TEST_F(CatalogueTest, ExtraFoldersAreListedWhereTheyLieAndNeverDeleted) {
  quenlo::testing::TempDir elsewhere;
  // The first file shares its model name with one in models/ and differs only in quantisation,
  // which forces a name clash; the second has a name of its own.
  for (const char* file : {"Qwen3-8B-Q8_0.gguf", "Phi-4-mini-Q4_K_M.gguf"}) {
    quenlo::testing::write_gguf_file(elsewhere / file);
  }
  config::Config config = app().settings().GetConfig();
  // The second folder is never created: it must yield a note for the user and leave the first
  // folder's models listed.
  config.model_dirs = {elsewhere.path().string(), (elsewhere / "gone").string()};
  AppTestAccess::setConfig(app(), config);
  ASSERT_TRUE(AppTestAccess::generatePresetFile(app()));

  std::vector<std::string> names;
  for (const auto& preset : AppTestAccess::presets(app())) names.push_back(preset.Name);
  // The models folder comes first and keeps its names; the extra folder follows, Phi before Qwen.
  // The second Qwen3-8B is the later one and gets the suffix "-2", so an added folder does not
  // rename a model already in use.
  EXPECT_THAT(names, ElementsAre("Qwen3-8B", "gemma-3-4b-it", "Phi-4-mini", "Qwen3-8B-2"));
  const auto sections = sectionsOf(read_file(dir / "router-preset.ini"));
  // Only the first line of the section is compared, up to its line break: it must point at the
  // file in the extra folder and not at the one in models/ with the same model name.
  EXPECT_EQ(sections.at("[Qwen3-8B-2]").substr(0, sections.at("[Qwen3-8B-2]").find('\n')),
            "model = " + (elsewhere / "Qwen3-8B-Q8_0.gguf").string());
  // A model outside the application folder has no relative path, so the map holds its full path.
  EXPECT_EQ(AppTestAccess::presetRelPaths(app()).at("Phi-4-mini"), (elsewhere / "Phi-4-mini-Q4_K_M.gguf").string());
  const auto state = app().engine().setupState();
  // Two models from models/ and two from the extra folder; the single note names the missing one.
  EXPECT_EQ(state.model_count, 4u);
  ASSERT_EQ(state.notes.size(), 1u);
  EXPECT_THAT(state.notes[0], HasSubstr((elsewhere / "gone").string()));

  auto refused = app().engine().deleteModel("Phi-4-mini");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "该模型位于应用目录之外（" + (elsewhere / "Phi-4-mini-Q4_K_M.gguf").string() +
                                           "），Quenlo 不会删除它；如需删除请在文件管理器中操作。");
  EXPECT_TRUE(fs::exists(elsewhere / "Phi-4-mini-Q4_K_M.gguf"));

  // The extra folders are cleared and models/ is removed in both rounds, while the configuration
  // still names the gemma file as default. Writing the preset file must succeed all the same, and
  // the reranker stays because it lies in rerankers/.
  for (bool folderExists : {false, true}) {
    SCOPED_TRACE(folderExists ? "empty models folder" : "no models folder");
    config.model_dirs.clear();
    AppTestAccess::setConfig(app(), config);
    fs::remove_all(dir / "models");
    if (folderExists) fs::create_directories(dir / "models");
    ASSERT_TRUE(AppTestAccess::generatePresetFile(app()));
    EXPECT_TRUE(AppTestAccess::presets(app()).empty());
    std::vector<std::string> headers;
    for (const auto& [header, lines] : sectionsOf(read_file(dir / "router-preset.ini"))) headers.push_back(header);
    EXPECT_THAT(headers, ElementsAre("[bge-reranker-v2-m3]")) << "only the reranker's own section";
  }
}

using DeleteModelTest = EngineAppTest;

// Each case deletes gemma while the engine has it loaded, then checks the files on disk, the
// preset file, the engine's own list and the picker. All four must agree, or a deleted model could
// still be offered or loaded.
TEST_F(DeleteModelTest, RemovesTheFilesAndTheEngineForgetsTheModel) {
  const struct {
    const char* label;
    std::vector<std::string> files;
    std::vector<std::string> removed;
  } cases[] = {
      {"own projector", kCatalogue, {"gemma-3-4b-it-Q4_K_M.gguf", "mmproj-gemma-3-4b-it-F16.gguf"}},
      // The only projector of the folder goes with every model there: it stays for the others.
      {"shared projector",
       {"Qwen3-8B-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M.gguf", "mmproj-vision-F16.gguf"},
       {"gemma-3-4b-it-Q4_K_M.gguf"}},
      // A split model is one model: listed once, by its first part, and deleted whole.
      {"split model",
       {"Qwen3-8B-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M-00001-of-00002.gguf", "gemma-3-4b-it-Q4_K_M-00002-of-00002.gguf"},
       {"gemma-3-4b-it-Q4_K_M-00001-of-00002.gguf", "gemma-3-4b-it-Q4_K_M-00002-of-00002.gguf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from an empty models folder and starts the engine again, so files kept by
    // one case, such as the shared projector, cannot affect the next.
    fs::remove_all(dir / "models");
    writeModels(c.files);
    startEngine();
    // Qwen3-8B is made the current model so that deleting gemma does not start a switch; the
    // deletion of the current model has its own test below.
    AppTestAccess::setCurrentModel(app(), "Qwen3-8B");
    loadModel("gemma-3-4b-it");

    ASSERT_TRUE(app().engine().deleteModel("gemma-3-4b-it"));
    for (const auto& file : c.files) {
      // Files not named as removed must still exist: in the first case that covers the Qwen2.5-VL
      // projector, which belongs to neither model.
      const bool gone = std::ranges::count(c.removed, file) > 0;
      EXPECT_EQ(fs::exists(dir / "models" / file), !gone) << file;
    }
    EXPECT_THAT(read_file(dir / "router-preset.ini"), Not(HasSubstr("gemma")));
    EXPECT_THAT(engineModelIDs(), ElementsAre("Qwen3-8B"));
    auto listed = app().engine().availableModels();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "Qwen3-8B");
  }

  // The last case has already deleted gemma, so the same name is now unknown, and asking again
  // gives an error instead of a silent success.
  auto unknown = app().engine().deleteModel("gemma-3-4b-it");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "模型不存在: gemma-3-4b-it");
}

// A sub-folder of models/ that is a link to another folder is listed like any other, but its
// files are not the program's to delete: deleting one of its models is refused, and nothing goes.
TEST_F(DeleteModelTest, AModelReachedThroughALinkedFolderIsNotDeleted) {
  quenlo::testing::TempDir elsewhere;
  for (const char* file : {"Qwen3-8B-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M.gguf"}) {
    quenlo::testing::write_gguf_file(elsewhere / file, GgufFileLayout{});
  }
  fs::create_directories(dir / "models");
  // The files lie in a temporary folder and are reached only through models/linked. Their path
  // therefore begins inside models/, and only resolving the link shows that they lie elsewhere.
  fs::create_directory_symlink(elsewhere.path(), dir / "models" / "linked");
  startEngine();
  auto listed = app().engine().availableModels();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u) << "the linked folder's models are offered";

  auto refused = app().engine().deleteModel("gemma-3-4b-it");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("models 目录之外"));
  EXPECT_TRUE(fs::exists(elsewhere / "gemma-3-4b-it-Q4_K_M.gguf")) << "the file the link points to is gone";
}

// Deleting the model in use returns before its replacement is loaded: the call removes the model,
// and a background task does the switch. The test looks at the state once during the switch and
// again after it.
TEST_F(DeleteModelTest, TheCurrentModelGivesWayToTheDefaultOne) {
  writeModels({"Qwen3-8B-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M.gguf"});
  startEngine();
  loadModel("gemma-3-4b-it");
  AppTestAccess::setCurrentModel(app(), "gemma-3-4b-it");

  ASSERT_TRUE(app().engine().deleteModel("gemma-3-4b-it"));
  // The claim of the deletion passes to the switch to the default model: no other load starts.
  EXPECT_TRUE(app().engine().modelState().switching);
  // Without this wait the checks below would race with the switch and could still see the App not
  // ready or the old model.
  AppTestAccess::waitForEngineTasks(app());
  EXPECT_TRUE(AppTestAccess::serverReady(app()));
  EXPECT_EQ(AppTestAccess::currentModel(app()), "Qwen3-8B");
  // The App's record and the client's model must both move; a client left behind would keep asking
  // for the deleted model.
  EXPECT_EQ(client->GetCurrentModel(), "Qwen3-8B");
}

// A new file that sorts first, re-read while "Beta" runs under the default alias: the engine
// refuses to give the alias to another model while its holder runs, so it stays with Beta; an
// engine that refuses the new list anyway gets the previous one back.
TEST_F(EngineAppTest, AReloadKeepsTheRunningDefaultAndPutsARefusedListBack) {
  const struct {
    const char* label;
    int reloadStatus;
    // The names the picker shows after the reload. In the refused case Alpha's file stays on disk
    // but is not offered, since the engine does not know it.
    std::vector<std::string> picker;
  } cases[] = {
      {"accepted", 200, {"Alpha", "Beta"}},
      {"refused", 500, {"Beta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "models");
    writeModels({"Beta-Q4_K_M.gguf"});
    ASSERT_TRUE(AppTestAccess::generatePresetFile(app()));
    // Taken while only Beta exists: this is the text a refused reload has to bring back.
    const std::string before = read_file(dir / "router-preset.ini");

    quenlo::testing::LocalServer engine;
    engine.on_get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
      // Only requests with "reload" fail; the plain list is still answered, so availableModels()
      // works after the refusal. The request that puts the old list back is refused too, and the
      // file must be restored regardless.
      if (req.has_param("reload") && c.reloadStatus != 200) {
        res.status = c.reloadStatus;
        res.set_content(R"({"error":{"message":"alias 'default' conflicts"}})", "application/json");
        return;
      }
      res.set_content(R"({"data":[{"id":"Beta","aliases":["default"],"status":{"value":"loaded"}}]})",
                      "application/json");
    });
    engine.start();
    AppTestAccess::setClient(app(), std::make_shared<llm::Client>(engine.url(), ""));
    AppTestAccess::setServerReady(app(), true);
    writeModels({"Alpha-Q4_K_M.gguf"});

    auto reloaded = app().engine().reloadModels();
    EXPECT_EQ(reloaded.has_value(), c.reloadStatus == 200);
    auto models = app().engine().availableModels();
    ASSERT_TRUE(models);
    std::vector<std::string> names;
    for (const auto& model : *models) {
      names.push_back(model.name);
      // Alpha sorts first, yet the default mark must stay with Beta, the model that runs under the
      // alias.
      EXPECT_EQ(model.is_default, model.name == "Beta") << model.name;
    }
    EXPECT_EQ(names, c.picker);
    // The rest concerns a refusal only, and an accepted reload holds no error to read.
    if (c.reloadStatus == 200) continue;
    EXPECT_THAT(reloaded.error().message(), ::testing::StartsWith("热重载模型列表失败: reload models returned status 500"));
    EXPECT_EQ(read_file(dir / "router-preset.ini"), before);
    // Counts requests by adding a bool, 1 for each path that contains "reload=1"; the plain list
    // requests add 0.
    size_t reloads = 0;
    for (const auto& request : engine.requests()) reloads += request.path.find("reload=1") != std::string::npos;
    EXPECT_EQ(reloads, 2u) << "the refused list, then the previous one again";
  }
}

}  // namespace
}  // namespace quenlo::app::testing
