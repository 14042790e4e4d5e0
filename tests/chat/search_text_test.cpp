// Search results as the model sees them: the category of a query, the closing instruction's
// language and the length limit.
#include "chat/search_text.h"

#include <gtest/gtest.h>

#include "chat/token_estimate.h"

namespace quenlo::chat {
namespace {

TEST(IsCodeRelated, Table) {
  struct Case {
    std::string_view query;
    bool code;
  } cases[] = {
      {"如何优化数据库", true},
      {"weather in Paris", false},
      {"what is the best pizza", false},
      {"Paris tour (a);(b);(c)", true},  // eight of the counted characters
      {"北京今天天气", false},
      {"def parse(x): return x", true},
      {"Is Rust faster than Go ", true},
      {"running shoes", true},  // "run" is a plain substring test
      {"(a)=b", false},         // five of the characters are not enough
  };
  for (const auto& c : cases) EXPECT_EQ(isCodeRelated(c.query), c.code) << c.query;
}

TEST(SearchResultInstruction, FollowsTheLanguageOfTheText) {
  EXPECT_EQ(searchResultInstruction(detectLanguage("北京今天天气")),
            "\n请仅基于以上信息回答用户的问题，无法确认时明确说明，不要使用[1][2]等编号引用格式。");
  EXPECT_TRUE(searchResultInstruction(detectLanguage("weather in Paris")).starts_with("\nAnswer the user's question"));
}

TEST(LimitSearchText, KeepsANinthOfTheContextInCharacters) {
  EXPECT_EQ(limitSearchText(std::string(455, 'a'), 4096), std::string(455, 'a'));
  EXPECT_EQ(limitSearchText(std::string(456, 'a'), 4096), std::string(455, 'a') + "\n...");
  // Characters, not bytes: 500 Chinese characters keep 455 whole ones.
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "天";
  auto cut = limitSearchText(chinese, 0);  // 0 counts as 4096
  EXPECT_EQ(cut.size(), 455 * 3 + 4);
}

}  // namespace
}  // namespace quenlo::chat
