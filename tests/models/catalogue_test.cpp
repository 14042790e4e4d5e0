// Finding models and their projectors in the models folder, and naming them.
#include "models/model_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/projector_header.h"
#include "stand_in_process.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Field;

// A models folder with the given files ("X/a.gguf" for a sub-folder). Projector files get a
// header whose encoder flags are `projector`; model files need no content to be found.
class ModelsFolder {
 public:
  // An empty file is enough here because ScanModelsDir finds models by name. The name may hold a
  // sub-folder, as in X/m1.gguf.
  void model(const std::string& name) { quenlo::testing::write_file(dir_ / "models" / name, ""); }
  void projector(const std::string& name, quenlo::testing::GgufFileLayout layout = {.projector = true}) {
    // Makes the sub-folder first, so a test may add a projector before any model that would share
    // its folder.
    fs::create_directories((dir_ / "models" / name).parent_path());
    quenlo::testing::write_gguf_file(dir_ / "models" / name, layout);
  }
  fs::path path() const { return dir_ / "models"; }
  // The parent of the scanned folder. Presets name their files relative to it, as in
  // models/a.gguf, so a test that reads a projector by such a path passes app() as the base.
  fs::path app() const { return dir_.path(); }

 private:
  quenlo::testing::TempDir dir_;
};

std::vector<ModelPreset> scan(const ModelsFolder& folder) {
  auto presets = ScanModelsDir(folder.path());
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The text after << is
  // built only when the check fails, so error() is not asked of a result that holds a value. A
  // failed scan then goes on as an empty list.
  EXPECT_TRUE(presets) << presets.error().message();
  return presets.value_or(std::vector<ModelPreset>{});
}

TEST(ScanModelsDir, FlatFolderWithItsProjector) {
  ModelsFolder folder;
  folder.model("a.gguf");
  folder.projector("mmproj-a.gguf", {.projector = true, .vision = true, .audio = true});
  ModelPreset expected;
  expected.Name = "a";
  expected.ModelPath = "models/a.gguf";
  expected.MmprojPath = "models/mmproj-a.gguf";
  expected.MmprojVision = true;
  expected.MmprojAudio = true;
  // Compares whole presets with ==, so the scan must also leave alone the compared fields that
  // `expected` keeps at their defaults.
  EXPECT_THAT(scan(folder), ElementsAre(expected));
}

// In X the single projector goes to both models although its name shares no word with m1 or m2. In
// Y there are two, so names decide: the gemma one has gemma, 3 and 4b in common with the model,
// the llava one nothing.
TEST(ScanModelsDir, SubFoldersShareOrScoreTheirProjectors) {
  ModelsFolder folder;
  folder.model("X/m2-Q8_0.gguf");
  folder.model("X/m1.gguf");
  folder.projector("X/mmproj-shared.gguf");
  folder.model("Y/gemma-3-4b-it-Q4_K_M.gguf");
  folder.projector("Y/mmproj-a-llava.gguf");
  folder.projector("Y/mmproj-gemma-3-4b-f16.gguf", {.projector = true, .vision = false, .video = true});
  folder.model("Y/notes.txt");

  const auto presets = scan(folder);
  // ASSERT, since the lines below index up to presets[2]. The order is by name: gemma comes first
  // although its folder Y sorts after X.
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_THAT(presets, ElementsAre(Field(&ModelPreset::Name, "gemma-3-4b-it"), Field(&ModelPreset::Name, "m1"),
                                   Field(&ModelPreset::Name, "m2")));
  EXPECT_EQ(presets[0].ModelPath, "models/Y/gemma-3-4b-it-Q4_K_M.gguf");
  EXPECT_EQ(presets[0].MmprojPath, "models/Y/mmproj-gemma-3-4b-f16.gguf");
  // The two projectors in Y were written with different flags, so these values show that the
  // capabilities come from the chosen file.
  EXPECT_FALSE(presets[0].MmprojVision);
  EXPECT_TRUE(presets[0].MmprojVideo);
  EXPECT_EQ(presets[1].MmprojPath, "models/X/mmproj-shared.gguf");
  EXPECT_EQ(presets[2].MmprojPath, "models/X/mmproj-shared.gguf");
  EXPECT_TRUE(presets[2].MmprojVision);
}

TEST(ScanModelsDir, TheHubsDownloadFoldersAreListedBesideTheFolderOwnModels) {
  ModelsFolder folder;
  folder.model("own.gguf");
  folder.model("Qwen__Qwen3-8B-GGUF/Qwen3-8B-Q4_K_M.gguf");
  folder.model(std::string("Qwen__Qwen3-8B-GGUF/") + kHubFolderMarker);
  folder.model("Qwen__Qwen3-8B-GGUF/Qwen3-8B-Q8_0.gguf.part");  // still coming in
  folder.model("backup/old.gguf");                              // a folder of the user's, not the hub's
  // Names compare by character code: the capital Q of Qwen3-8B comes before the small o of own,
  // which an order blind to case would turn round.
  EXPECT_THAT(scan(folder), ElementsAre(Field(&ModelPreset::ModelPath, "models/Qwen__Qwen3-8B-GGUF/Qwen3-8B-Q4_K_M.gguf"),
                                        Field(&ModelPreset::ModelPath, "models/own.gguf")))
      << "sorted by name";
}

// With several projectors the words shared with the model's name decide, whatever their case. For
// foo-bar each candidate shares one word, so the earlier name, mmproj-bar, wins. For Qwen2.5-VL-7B
// one candidate shares only 7B and the other all the words. Nothing shared means no projector at
// all.
TEST(ScanModelsDir, ProjectorScoring) {
  const struct {
    const char* model;
    std::vector<std::string> projectors;
    const char* chosen;
  } cases[] = {
      {"model-alpha.gguf", {"mmproj-x1.gguf", "mmproj-y2.gguf"}, ""},                    // all score 0
      {"foo-bar.gguf", {"mmproj-bar.gguf", "mmproj-foo.gguf"}, "models/mmproj-bar.gguf"},  // tie: earlier
      {"Qwen2.5-VL-7B.gguf", {"mmproj-Other-7B.gguf", "mmproj-qwen2.5-vl-7b.gguf"}, "models/mmproj-qwen2.5-vl-7b.gguf"},
      {"a_b.gguf", {"mmproj-a.gguf", "MMPROJ-a_b.gguf"}, "models/mmproj-a.gguf"},  // the pattern's case counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ModelsFolder folder;
    folder.model(c.model);
    for (const auto& projector : c.projectors) folder.projector(projector);
    const auto presets = scan(folder);
    // Also shows that MMPROJ-a_b.gguf, which is not taken as a projector, is not listed as a model
    // either.
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].MmprojPath, c.chosen);
  }
}

// The .gguf ending matches in any case, and a name starting with mmproj in any case is no model,
// even with no model beside it.
TEST(ScanModelsDir, WhatCountsAsAModel) {
  ModelsFolder folder;
  folder.model("MODEL.Gguf");
  folder.model("mmproj-alone.gguf");
  folder.model("MMPROJ-upper.GGUF");
  folder.model("readme.md");
  // A folder whose name looks like a model file must not be listed as one.
  fs::create_directories(folder.path() / "folder.gguf");
  folder.model("sub/ignored-while-the-folder-itself-has-models.gguf");
  EXPECT_THAT(scan(folder), ElementsAre(Field(&ModelPreset::Name, "MODEL")));
}

TEST(ScanModelsDir, MissingFolderFailsAndEmptyFolderGivesNothing) {
  quenlo::testing::TempDir dir;
  EXPECT_FALSE(ScanModelsDir(dir / "models"));
  // Makes models and an empty sub-folder in one call. The scan now succeeds with an empty list,
  // where the missing folder before it was an error.
  fs::create_directories(dir / "models/empty");
  auto presets = ScanModelsDir(dir / "models");
  ASSERT_TRUE(presets);
  EXPECT_TRUE(presets->empty());
}

// Cuts the extension, then a quantization tail after a hyphen, and turns underscores into hyphens.
// Llama_3.1_8B_Instruct_F16 keeps its F16 because an underscore stands before it. A lone U part is
// dropped but UD stays, runs of separators become one, and those at the ends go. Only .gguf and
// .GGUF are cut here, so x.Gguf is left whole.
TEST(DeriveModelName, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"Qwen3-8B-Q4_K_M", "Qwen3-8B"},
      {"gemma-3-12b-it-IQ4_XS", "gemma-3-12b-it"},
      {"Qwen3-4B-BF16", "Qwen3-4B"},
      {"Llama_3.1_8B_Instruct_F16", "Llama-3.1-8B-Instruct-F16"},
      {"Model_U_Foo-q8_0", "Model-Foo"},
      {"Foo-UD-Q4_K_XL", "Foo-UD"},
      {"Qwen3-8B-Q4_K_M.gguf", "Qwen3-8B"},
      {"Qwen3-8B-Q4_K_M.GGUF", "Qwen3-8B"},
      {"x.Gguf", "x.Gguf"},
      {"--a__b--", "a-b"},
      {"-F32", ""},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(DeriveModelName(file), name) << file;
}

TEST(ReadMmprojCapabilities, ReadsTheEncoderFlags) {
  ModelsFolder folder;
  folder.projector("mmproj-all.gguf", {.projector = true, .vision = true, .audio = true, .video = true});
  // A relative path is resolved against the second argument. A file that is not there gives all
  // flags false instead of an error.
  EXPECT_EQ(ReadMmprojCapabilities("models/mmproj-all.gguf", folder.app()), (MmprojCapabilities{true, true, true}));
  EXPECT_EQ(ReadMmprojCapabilities(folder.path() / "missing.gguf"), MmprojCapabilities{});

  // Only a boolean counts.
  quenlo::testing::GGUFWriter()
      .kv("general.architecture", "clip")
      .kv("clip.has_vision_encoder", std::uint8_t{1})
      .kv("clip.has_audio_encoder", true)
      .write(folder.path() / "mmproj-typed.gguf");
  // The vision flag is the number 1 and not a boolean, so it reads as false. The video key is
  // absent, which gives false too.
  EXPECT_EQ(ReadMmprojCapabilities(folder.path() / "mmproj-typed.gguf"), (MmprojCapabilities{false, true, false}));

  // Read once per file as it stands: a file written again is read again.
  folder.projector("mmproj-all.gguf", {.projector = true, .vision = true});
  // Both writes may fall within one tick of the file system's clock. Moving the time five seconds
  // ahead makes the change visible at any resolution, so the earlier result cannot pass for
  // current.
  std::filesystem::last_write_time(folder.path() / "mmproj-all.gguf",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(ReadMmprojCapabilities("models/mmproj-all.gguf", folder.app()), (MmprojCapabilities{true, false, false}));
}

}  // namespace
}  // namespace quenlo::models
