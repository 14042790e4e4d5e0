// The models of a repository's listing: quantisation from file names, split models as one model
// of all their parts, projectors offered with the models of their folder, and the pick of the
// quantisation a recommendation names.
#include "hub/repository_models.h"

#include <gtest/gtest.h>

namespace quenlo::hub {
namespace {

// The result is in upper case whatever the case of the name, and a part number after the word does
// not hide it. Sizes such as 8B or 0.6B are not taken for a quantisation; a name with nothing else
// gives an empty text.
TEST(QuantizationOf, FindsTheLastQuantisationWordOfTheName) {
  const struct {
    const char* name;
    const char* quantization;
  } cases[] = {
      {"Qwen3-8B-Q4_K_M.gguf", "Q4_K_M"},
      {"qwen3-8b-q4_k_m.gguf", "Q4_K_M"},
      {"Qwen3-1.7B-Q8_0.gguf", "Q8_0"},
      {"model.IQ4_XS-00001-of-00002.gguf", "IQ4_XS"},
      {"bge-m3-FP16.gguf", "FP16"},
      {"Llama-3.2-3B-Instruct-BF16.gguf", "BF16"},
      {"tiny_q8_0.gguf", "Q8_0"},
      {"Qwen3-Q2-Instruct-Q6_K.gguf", "Q6_K"},  // the one nearest the end
      {"Qwen3-8B.gguf", ""},
      {"Qwen3-Embedding-0.6B.gguf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuantizationOf(c.name), c.quantization) << c.name;
}

// The default size serves the entries whose size plays no part in a check.
HubFile file(std::string path, int64_t size = 10) { return {.path = std::move(path), .size = size}; }

TEST(GroupRepositoryModels, SplitModelsAreOneModelAndProjectorsGoWithTheirFolder) {
  const std::vector<HubFile> listing = {
      file("README.md"),
      file("Big-Q4_K_M-00002-of-00002.gguf", 200),
      file("Big-Q4_K_M-00001-of-00002.gguf", 100),
      file("Small-Q8_0.gguf", 7),
      file("mmproj-F16.gguf", 3),
      file("Broken-Q4_0-00001-of-00003.gguf"),  // its other parts are not listed
      file("Broken-Q4_0-00003-of-00003.gguf"),
      file("vision/Other-Q4_K_M.gguf", 5),
      file("vision/mmproj-Other-f16.gguf", 2),
  };
  // Nine entries become three models: the README is no model, the split model without its second
  // part is left out whole, and the two projectors are attached to models instead of standing
  // alone.
  const auto models = GroupRepositoryModels(listing);
  ASSERT_EQ(models.size(), 3u);

  EXPECT_EQ(models[0].name, "Big-Q4_K_M-00001-of-00002.gguf");
  // The listing gives the second part first, so the parts must be put in order by their number.
  // The model takes its name from the first part, and its size is the sum, 100 + 200 = 300.
  ASSERT_EQ(models[0].parts.size(), 2u);
  EXPECT_EQ(models[0].parts[1].path, "Big-Q4_K_M-00002-of-00002.gguf");
  EXPECT_EQ(models[0].size(), 300);
  EXPECT_EQ(models[0].quantization, "Q4_K_M");
  ASSERT_TRUE(models[0].projector);
  EXPECT_EQ(models[0].projector->path, "mmproj-F16.gguf");

  EXPECT_EQ(models[1].name, "Small-Q8_0.gguf");
  EXPECT_EQ(models[1].parts.size(), 1u);

  EXPECT_EQ(models[2].name, "Other-Q4_K_M.gguf");
  ASSERT_TRUE(models[2].projector);
  EXPECT_EQ(models[2].projector->path, "vision/mmproj-Other-f16.gguf") << "the projector of its own folder";
}

TEST(ModelWithQuantization, TakesTheNamedQuantisationInAnyCase) {
  // Two files carry Q4_K_M, and the larger one, 50 against 40, is listed first, so taking the
  // first match would fail here.
  const auto models = GroupRepositoryModels({file("A-Q4_K_M.gguf", 50), file("A-Q8_0.gguf", 90), file("A-Q4_K_M-alt.gguf", 40)});
  auto picked = ModelWithQuantization(models, "q4_k_m");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "A-Q4_K_M-alt.gguf") << "the smaller of two";
  // A quantisation that is not there gives an empty result, not the nearest one.
  EXPECT_FALSE(ModelWithQuantization(models, "Q5_K_M"));
}

}  // namespace
}  // namespace quenlo::hub
