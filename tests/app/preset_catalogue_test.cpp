// The presets and the router preset file on their own: a rewrite without a projector, and the
// snapshot that puts a refused rewrite back.
#include "app/preset_catalogue.h"

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "stand_in_process.h"
#include "support/temp_dir.h"

namespace quenlo::app {
namespace {

// Runs the catalogue without an App or an engine, on a folder with one model and one projector
// that belongs to it by name.
class PresetCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quenlo::testing::write_gguf_file(dir.path() / "models" / "gemma-3-4b-it-Q4_K_M.gguf");
    quenlo::testing::write_gguf_file(dir.path() / "models" / "mmproj-gemma-3-4b-it-F16.gguf",
                                     {.projector = true, .vision = true});
    config.model_path = "models/gemma-3-4b-it-Q4_K_M.gguf";
  }

  // A file that cannot be read gives a text no preset file has, so a comparison fails plainly
  // instead of reading an empty result.
  std::string fileText() { return readFile(catalogue.file()).value_or("(unreadable)"); }

  quenlo::testing::TempDir dir;
  config::Config config = config::DefaultConfig();
  // Must stay below dir: members are initialised in the order of their declaration, and this one
  // takes the path of dir.
  PresetCatalogue catalogue{dir.path()};
};

TEST_F(PresetCatalogueTest, ARewriteWithoutAProjectorIsPutBackFromItsSnapshot) {
  ASSERT_TRUE(catalogue.generate(config, std::nullopt, ""));
  const auto before = catalogue.snapshot();
  ASSERT_TRUE(before.fileText);
  EXPECT_EQ(catalogue.relativePath("gemma-3-4b-it"), "models/gemma-3-4b-it-Q4_K_M.gguf");

  // An unknown name is refused before the real rewrite.
  EXPECT_FALSE(catalogue.dropProjector("Nope", config, std::nullopt));
  ASSERT_TRUE(catalogue.dropProjector("gemma-3-4b-it", config, std::nullopt));
  EXPECT_TRUE(catalogue.find("gemma-3-4b-it")->MmprojPath.empty());
  EXPECT_NE(fileText(), *before.fileText);

  // The restore covers both halves, the presets in memory and the file; one without the other
  // would let the picker and the engine disagree.
  ASSERT_TRUE(catalogue.restore(before));
  EXPECT_FALSE(catalogue.find("gemma-3-4b-it")->MmprojPath.empty());
  EXPECT_EQ(fileText(), *before.fileText);
}

TEST_F(PresetCatalogueTest, AModelsFilesAreItsOwnAndItsProjectorUnlessAnotherModelUsesIt) {
  ASSERT_TRUE(catalogue.generate(config, std::nullopt, ""));
  EXPECT_EQ(catalogue.filesOf("gemma-3-4b-it").value().size(), 2u);
  // The folder's only projector goes with every model of the folder.
  quenlo::testing::write_gguf_file(dir.path() / "models" / "Alpha-Q4_K_M.gguf");
  // The new file counts only after the catalogue is generated again. Alpha now uses the projector
  // as well, so gemma's files drop from 2 to 1.
  ASSERT_TRUE(catalogue.generate(config, std::nullopt, ""));
  EXPECT_EQ(catalogue.filesOf("gemma-3-4b-it").value().size(), 1u);
  const auto unknown = catalogue.filesOf("Nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "模型不存在: Nope");
}

}  // namespace
}  // namespace quenlo::app
