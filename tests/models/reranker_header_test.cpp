// Which downloaded files may serve as the reranker: those whose header gives rank pooling or a
// classification head. The real reranker of the engine's test models is one, its chat models
// are not.
#include <gtest/gtest.h>

#include "models/auxiliary_models.h"
#include "support/gguf_writer.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace quenlo::models {
namespace {

using quenlo::testing::GGUFWriter;

GGUFWriter header(std::string_view architecture) {
  GGUFWriter writer;
  writer.kv("general.architecture", architecture);
  return writer;
}

TEST(RerankerHeader, RankPoolingOrAClassificationHeadMakeAReranker) {
  quenlo::testing::TempDir dir;
  const struct {
    const char* label;
    GGUFWriter writer;
    bool reranker;
  } cases[] = {
      {"rank pooling", header("qwen3").kv("qwen3.pooling_type", std::uint32_t{4}), true},
      {"a classification head", header("bert").stringArray("bert.classifier.output_labels", {"score"}), true},
      {"mean pooling: an embedding model", header("bert").kv("bert.pooling_type", std::uint32_t{1}), false},
      {"no pooling at all: a chat model", header("llama"), false},
  };
  for (const auto& c : cases) {
    const auto path = dir / (std::string(c.label) + ".gguf");
    c.writer.write(path);
    EXPECT_EQ(HasRerankerHeader(path), c.reranker) << c.label;
  }
  EXPECT_FALSE(HasRerankerHeader(dir / "missing.gguf"));
}

TEST(RerankerHeader, TheEnginesTestRerankerIsOneAndItsChatModelIsNot) {
  const auto models = quenlo::testing::tiny_models_folder();
  if (!std::filesystem::exists(models / "TinyRerank-F16.gguf")) GTEST_SKIP() << "no " << models << " (set QUENLO_TINY_MODELS)";
  EXPECT_TRUE(HasRerankerHeader(models / "TinyRerank-F16.gguf"));
  EXPECT_FALSE(HasRerankerHeader(models / "TinyChat-A-F32.gguf"));
}

}  // namespace
}  // namespace quenlo::models
