// The engine's own tools as the page reaches them: tokens and the chat template, saving and
// restoring a slot's cache, and the engine's version in the log and the console.
#include <gmock/gmock.h>

#include <cstdio>

#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using RealEngineToolsTest = RealEngineTest;

// The version the engine reports for itself: "version: 0 (unknown)" gives "0 (unknown)".
std::string engineVersion() {
  const std::string command = quenlo::testing::real_engine_path().string() + " --version 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string output;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
  constexpr std::string_view kPrefix = "version: ";
  const size_t at = output.find(kPrefix);
  if (at == std::string::npos) return {};
  const size_t begin = at + kPrefix.size();
  return output.substr(begin, output.find('\n', begin) - begin);
}

TEST_F(RealEngineToolsTest, TokensAndTheTemplateComeFromTheRunningModel) {
  start();
  // TinyChat-A has GPT-2's byte-level vocabulary.
  EXPECT_EQ(result("Tokenize", {"Hello world"}), (Json{15496, 995}));

  const Json conversation = {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "hi"}}};
  const std::string prompt = result("ApplyTemplate", {conversation});
  EXPECT_THAT(prompt, HasSubstr("<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"));
  EXPECT_THAT(prompt, EndsWith("<|im_start|>assistant\n"));
  // The count is the templated conversation's length in tokens (special tokens count as one).
  EXPECT_EQ(result("CountTokens", {conversation}), result("Tokenize", {prompt}).size());
}

TEST_F(RealEngineToolsTest, ASlotIsSavedAndRestoredAfterAnAnswer) {
  // One slot, so the answer's cache is in slot 0.
  folder.writeConfig({{"slot_save_enabled", true}, {"parallel", 1}});
  start();
  ASSERT_TRUE(send("", "remember this").answered());

  EXPECT_EQ(program().call("SaveSlot", {0}), kDone);
  std::vector<std::filesystem::path> saved;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "slots", error)) {
    if (entry.is_regular_file() && entry.file_size() > 0) saved.push_back(entry.path());
  }
  EXPECT_EQ(saved.size(), 1u) << "no saved cache in " << (folder.path() / "slots");
  EXPECT_EQ(program().call("RestoreSlot", {0}), kDone);
}

TEST_F(RealEngineToolsTest, TheEnginesVersionIsLoggedAndShownInTheConsole) {
  const std::string version = engineVersion();
  ASSERT_THAT(version, Not(IsEmpty())) << "the engine printed no version";
  start();
  EXPECT_THAT(folder.logLinesWith(version), Not(IsEmpty())) << "the log does not name version " << version;

  auto shown = [&] {
    if (result("GetServerLogs").get<std::string>().find(version) != std::string::npos) return true;
    return std::ranges::any_of(program().events().all(), [&](const Json& event) {
      return event["name"] == "server:log" && event["payload"].get<std::string>().find(version) != std::string::npos;
    });
  };
  EXPECT_TRUE(shown()) << "the console does not show version " << version;
}

}  // namespace
}  // namespace quenlo::app::testing
