// Capability derivation from each source: model information, engine properties, GGUF header
// and the keyword tables.
#include <gtest/gtest.h>

#include "chat/capabilities.h"
#include "common/json_text.h"

namespace quenlo::chat {
namespace {

// Builds the answer of an engine that was reached, with only the vision and audio flags and the
// template flag map filled in. Both template texts keep their defaults, so rows that need one
// build ServerProps themselves. A plain props() is not the same input as std::nullopt: it says the
// engine answered and reported nothing, which is enough to cancel the "vision" word in the model
// information.
llm::ServerProps props(std::map<std::string, bool> caps = {}, bool vision = false, bool audio = false) {
  return llm::ServerProps{.vision = vision, .audio = audio, .chat_template_caps = std::move(caps)};
}

TEST(CapabilitiesTest, FromEachSource) {
  // The GGUF headers are declared before the table because its rows keep pointers to them, so they
  // must outlive the loop below.
  system::GGUFMetadata qwen3{.Architecture = "qwen3", .ChatTemplate = "{% if tools %}<tool_call>{% endif %}"};
  system::GGUFMetadata plainLlama{.Architecture = "llama", .ChatTemplate = "plain"};
  // The tool-use template holds no tool markup, just "x", so its presence alone has to count as
  // tool support when the engine sends no flag.
  system::GGUFMetadata toolUse{.Architecture = "llama", .ChatTemplateToolUse = "x"};
  // Shares the llama architecture with plainLlama, so the think block left open at the end of the
  // template is what turns reasoning on.
  system::GGUFMetadata thinkBlock{.Architecture = "llama", .ChatTemplate = "<|im_start|>assistant\n<think>\n"};
  struct Case {
    std::string label;
    CapabilityInputs inputs;
    // Rows are filled by position, so the order here must match the six booleans in each row;
    // swapping two would still compile.
    bool image, audio, mmproj, reasoning, soft, tools;
    std::string mode;
  } cases[] = {
      {"props vision without info words", {{.name = "llava"}, props({}, true), &plainLlama},
       true, false, true, false, false, false, "none"},
      {"info words without props", {{.name = "m", .capabilities = {"Vision", "speech"}}, std::nullopt, nullptr},
       true, true, false, false, false, false, "none"},
      {"props override info words", {{.name = "m", .capabilities = {"vision"}}, props(), nullptr},
       false, false, false, false, false, false, "none"},
      {"qwen3 file, props failed", {{.name = "model-a"}, std::nullopt, &qwen3},
       false, false, false, true, true, true, "template"},
      {"distilled deepseek-r1 name", {{.name = "DeepSeek-R1-Distill-Llama-8B"}, props(), &plainLlama},
       false, false, false, true, false, false, "reasoning"},
      {"preserve reasoning beats the name", {{.name = "qwen3-8b"}, props({{"supports_preserve_reasoning", true}}), nullptr},
       false, false, false, true, false, false, "template"},
      {"no match", {{.name = "mistral-7b"}, props(), &plainLlama},
       false, false, false, false, false, false, "none"},
      {"tool-use template in props", {{.name = "m"}, llm::ServerProps{.chat_template_tool_use = "t"}, nullptr},
       false, false, false, false, false, true, "none"},
      // The engine's template flag is the reliable answer, either way.
      {"supports_tool_calls true", {{.name = "m"}, props({{"supports_tool_calls", true}}), &plainLlama},
       false, false, false, false, false, true, "none"},
      {"supports_tool_calls false beats the header", {{.name = "m"}, props({{"supports_tool_calls", false}}), &toolUse},
       false, false, false, false, false, false, "none"},
      {"header decides without the flag", {{.name = "m"}, props(), &toolUse},
       false, false, false, false, false, true, "none"},
      // A template that writes the reasoning makes a reasoning model of any name (TinyChat-B's).
      {"engine's template writes reasoning_content",
       {{.name = "TinyChat-B"}, llm::ServerProps{.chat_template = "{{ message.reasoning_content }}{% if enable_thinking %}"}, &plainLlama},
       false, false, false, true, true, false, "template"},
      {"file's template opens a think block", {{.name = "m"}, props(), &thinkBlock},
       false, false, false, true, false, false, "template"},
  };
  for (const auto& c : cases) {
    auto caps = deriveCapabilities(c.inputs);
    EXPECT_EQ(caps.image_input, c.image) << c.label;
    EXPECT_EQ(caps.audio_input, c.audio) << c.label;
    // Image input and a loaded projector are separate answers: vision reported by the engine sets
    // both, while the word "Vision" in the model information sets image input alone.
    EXPECT_EQ(caps.mmproj_loaded, c.mmproj) << c.label;
    EXPECT_EQ(caps.reasoning, c.reasoning) << c.label;
    EXPECT_EQ(caps.soft_switch_support, c.soft) << c.label;
    EXPECT_EQ(caps.tool_call_support, c.tools) << c.label;
    // A derived result without reasoning says "none"; the empty string is only the default of an
    // untouched ModelCapabilities.
    EXPECT_EQ(caps.thinking_mode, c.mode) << c.label;
    // Text input has no column because it must hold for each row, whatever the sources say.
    EXPECT_TRUE(caps.text_input) << c.label;
  }
}

// The first matching row wins, so longer keywords must stand before shorter ones they contain.
// "Phi-4-reasoning-plus-Q4" also contains phi-4-reasoning and would come out as "reasoning"
// instead of "template" if the two rows were swapped.
TEST(CapabilitiesTest, KeywordTablesInRowOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> mode;
    bool soft;
  } cases[] = {
      {"QwQ-32B", "template", true},
      {"Phi-4-reasoning-plus-Q4", "template", false},  // row 2 before row 3's phi-4-reasoning
      {"phi-4-reasoning", "reasoning", false},
      {"Mistral-Small-3.1-24B", "template", false},
      {"deepseek-v3", "reasoning", false},
      {"llama-3.1-8b", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto match = matchModelName(c.name);
    // Must be an ASSERT: it leaves the test when only one side has a value, so neither optional is
    // dereferenced empty below.
    ASSERT_EQ(match.has_value(), c.mode.has_value()) << c.name;
    if (!match) continue;
    EXPECT_EQ(match->mode, *c.mode) << c.name;
    EXPECT_EQ(match->softSwitch, c.soft) << c.name;
  }
  EXPECT_EQ(matchArchitecture("deepseek2")->mode, "reasoning");
  EXPECT_FALSE(matchArchitecture("qwen2"));
}

TEST(CapabilitiesTest, JsonHasEveryMember) {
  llm::ModelCapabilities caps;
  // Compares the whole text, and ordered_json keeps insertion order, so adding, renaming or moving
  // a member fails here. Zero, false and empty values are written too, not left out.
  EXPECT_EQ(json_text::write(nlohmann::ordered_json(caps)),
            R"({"image_input":false,"audio_input":false,"video_input":false,"text_input":true,)"
            R"("reasoning":false,"mmproj_loaded":false,"has_mtp":false,"thinking_mode":"",)"
            R"("soft_switch_support":false,"n_params":0,"tool_call_support":false})");
}

}  // namespace
}  // namespace quenlo::chat
