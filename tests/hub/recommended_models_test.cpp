// The recommended models' data file: the one built in is whole and well formed, and a broken
// file is refused with the entry and member that are wrong.
#include "hub/recommended_models.h"

#include <gtest/gtest.h>

#include <set>

namespace quenlo::hub {
namespace {

TEST(RecommendedModels, TheBuiltInListHasChatModelsAtThreeSizesAndBothKnowledgeBaseModels) {
  auto parsed = ParseRecommendedModels(recommendedModelsText());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // A set, so chat models with the same memory figure count once: the test asks for three
  // different sizes, not for three chat models.
  std::set<int64_t> chatSizes;
  int embedding = 0, reranker = 0;
  for (const auto& model : *parsed) {
    if (model.role == ModelRole::chat) chatSizes.insert(model.memoryMB);
    // The comparison adds 1 when true and 0 when false.
    embedding += model.role == ModelRole::embedding;
    reranker += model.role == ModelRole::reranker;
  }
  EXPECT_EQ(chatSizes.size(), 3u);
  EXPECT_EQ(embedding, 1);
  EXPECT_EQ(reranker, 1);
  // The ready-made list must hold as many entries as the parsed text, so none is dropped on the
  // way.
  EXPECT_EQ(RecommendedModels().size(), parsed->size());
}

TEST(RecommendedModels, ABrokenEntryIsNamed) {
  // A valid entry, placed before a broken one to show that the message counts entries from 1 and
  // names the second. Used twice, it is wrong only in its repeated id.
  const std::string good = R"({"id":"a","role":"chat","title":"A","purpose":"p","repository":"o/r","quantization":"Q4_K_M","memory_mb":100})";
  const struct {
    std::string text;
    // The whole message is compared, so a change of wording in the parser must be made here too.
    // The order of the checks matters as well: the entry with only an id lacks both title and
    // role, and the title must be the one reported.
    const char* error;
  } cases[] = {
      {R"([])", "recommended models: expected an object with a \"models\" list"},
      {R"({"models":[)" + good + R"(,{"id":"b"}]})", "recommended model 2: \"title\" must be a non-empty text"},
      {R"({"models":[{"id":"a","role":"tool","title":"A","purpose":"p","repository":"o/r","quantization":"Q","memory_mb":1}]})",
       "recommended model 1: unknown model role \"tool\" (chat, embedding or reranker)"},
      {R"({"models":[{"id":"a","role":"chat","title":"A","purpose":"p","repository":"noslash","quantization":"Q","memory_mb":1}]})",
       "recommended model 1: repository \"noslash\" is not owner/name"},
      {R"({"models":[{"id":"a","role":"chat","title":"A","purpose":"p","repository":"o/r","quantization":"Q","memory_mb":0}]})",
       "recommended model 1: \"memory_mb\" must be a positive integer"},
      {R"({"models":[)" + good + "," + good + "]}", "recommended model 2: id \"a\" is used twice"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRecommendedModels(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quenlo::hub
