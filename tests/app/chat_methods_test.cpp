// The page's chat methods through the started program: a conversation exported to the file
// the user picks in the save dialog.
#include <gtest/gtest.h>

#include "started_app_fixture.h"

namespace quenlo::app::testing {
namespace {

using ChatMethodsTest = StartedAppTest;

TEST_F(ChatMethodsTest, ExportWithDialogWritesTheChosenFileOnly) {
  std::filesystem::create_directories(dir / "models");
  writeConfig("");
  start();
  const Json conversation = call("CreateConversation");
  ASSERT_TRUE(conversation.contains("id")) << conversation.dump();
  const std::string id = conversation["id"];
  ASSERT_FALSE(call("RenameConversation", {id, "Trip plans"}).contains("refused"));

  struct Case {
    std::string label;
    std::string format;
    Result<std::string> chosen;  // the dialog's answer: a path, "" when cancelled, or a failure
    Json answer;
  } cases[] = {
      {"cancelled", "md", std::string(), false},
      {"markdown", "md", (dir / "trip.md").string(), true},
      {"plain text", "txt", (dir / "trip.txt").string(), true},
      {"dialog failed", "md", std::unexpected(Error("no file dialog available")), {{"refused", "no file dialog available"}}},
  };
  for (const auto& c : cases) {
    desktop->nextAnswer = c.chosen;
    EXPECT_EQ(call("ExportConversationWithDialog", {id, c.format}), c.answer) << c.label;
    if (c.chosen && !c.chosen->empty()) {
      EXPECT_EQ(quenlo::testing::read_file(*c.chosen), call("ExportConversation", {id, c.format}).get<std::string>())
          << c.label;
    }
  }
  // Nothing is written under the name the dialog proposes.
  EXPECT_FALSE(std::filesystem::exists(dir / "对话导出.md"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "对话导出.md"));
}

}  // namespace
}  // namespace quenlo::app::testing
