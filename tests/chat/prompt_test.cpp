// The system prompt (built-in, custom, cache), search result text and reasoning controls.
#include "service_fixture.h"

#include "chat/search_format.h"
#include "chat/system_prompt.h"

namespace quenlo::chat::testing {
namespace {

// Only tool support varies; the other capabilities keep their defaults.
llm::ModelCapabilities withTools(bool tools) {
  llm::ModelCapabilities caps;
  caps.tool_call_support = tools;
  return caps;
}

TEST(SystemPromptTest, CustomPromptModes) {
  auto base = buildBaseSystemPrompt("M", "", "append");
  EXPECT_TRUE(base.starts_with("## 身份\n你是Quenlo，一个运行在用户本地设备上的 AI 助手。"));
  EXPECT_TRUE(base.ends_with("## 备注\n- 底层模型：M"));
  // An empty custom prompt never replaces the built-in one: both modes then give the same text.
  EXPECT_EQ(buildBaseSystemPrompt("M", "", "replace"), base);
  EXPECT_EQ(buildBaseSystemPrompt("M", "Be brief.", "append"), base + "\n\n---\n\n## 用户自定义提示词\n\nBe brief.");
  // Replacing drops the whole built-in text, including the line that names the model.
  EXPECT_EQ(buildBaseSystemPrompt("M", "Be brief.", "replace"), "Be brief.");
}

TEST(SystemPromptTest, DynamicLinesBySearchModeAndTools) {
  auto now = std::chrono::system_clock::now();
  // With search off the time line is still added, but no citation rules, even though the model can
  // call tools.
  auto off = applyDynamicSystemPrompt("P", "off", now, withTools(true));
  EXPECT_TRUE(off.starts_with("P\n\n当前时间: "));
  EXPECT_TRUE(off.find("星期") != std::string::npos);
  EXPECT_EQ(off.find("引用规则"), std::string::npos);

  // A model without tool support still gets the rule about citing web results, but must not be
  // told of a search tool it cannot call.
  auto autoNoTools = applyDynamicSystemPrompt("P", "auto", now, withTools(false));
  EXPECT_TRUE(autoNoTools.ends_with("\n\n## 引用规则\n- 联网搜索结果自然融入回答，不使用 [1][2] 等编号引用格式。"));
  EXPECT_EQ(autoNoTools.find("search 工具"), std::string::npos);

  auto on = applyDynamicSystemPrompt("P", "on", now, withTools(true));
  EXPECT_NE(on.find("请对每个用户问题都调用 search"), std::string::npos);
  EXPECT_TRUE(on.ends_with("- 搜索结果自然融入回答，不使用 [1][2] 等编号引用格式。"));
}

TEST_F(ServiceTest, PromptFollowsModeChangesAndModelName) {
  // GetConfig gives a copy, so an edit counts only once UpdateConfig hands it back. Each step
  // below checks that the next prompt follows the latest config and is not an earlier one kept in
  // the cache.
  auto config = service->GetConfig();
  config.system_prompt = "Custom.";
  config.system_prompt_mode = "append";
  service->UpdateConfig(config);
  auto appended = service->systemPromptForRequest(service->turnSnapshot(), "off");
  // No model name has been set yet, so the prompt falls back to a generic one.
  EXPECT_NE(appended.find("- 底层模型：本地模型"), std::string::npos);
  EXPECT_NE(appended.find("## 用户自定义提示词\n\nCustom."), std::string::npos);

  config.system_prompt_mode = "replace";
  service->UpdateConfig(config);
  EXPECT_TRUE(service->systemPromptForRequest(service->turnSnapshot(), "off").starts_with("Custom.\n\n当前时间: "));

  // The mode is still "replace" here. Clearing the text brings back the built-in prompt, which
  // then carries the detected name.
  config.system_prompt = "";
  service->UpdateConfig(config);
  service->SetDetectedModelName("Qwen3-8B");
  EXPECT_NE(service->systemPromptForRequest(service->turnSnapshot(), "off").find("- 底层模型：Qwen3-8B"),
            std::string::npos);

  // A turn that began before a switch builds its prompt after it; the next turn names the new model.
  auto begunBefore = service->turnSnapshot();
  // The snapshot holds the model name from the moment it was taken, so this change reaches only
  // snapshots taken later.
  service->SetDetectedModelName("Gemma-4");
  EXPECT_NE(service->systemPromptForRequest(begunBefore, "off").find("- 底层模型：Qwen3-8B"), std::string::npos);
  EXPECT_NE(service->systemPromptForRequest(service->turnSnapshot(), "off").find("- 底层模型：Gemma-4"),
            std::string::npos);
}

TEST(SearchFormatTest, EscapesAndFiltersAddresses) {
  // The first hit has the five characters that XML reserves and an upper-case scheme, which is
  // accepted and kept as written. Its raw content must not show up in the output. The second hit
  // loses its address because of the scheme, but the hit itself stays, with an empty url element.
  std::vector<search::SearchResult> hits = {
      {.Title = "a <b> & \"c\" 'd'", .URL = "HTTPS://x.org/?q=1&r=2", .Snippet = "s", .RawContent = "hidden"},
      {.Title = "t", .URL = "javascript:alert(1)", .Snippet = ""},
  };
  EXPECT_EQ(formatSearchResultsWithLang(hits, "zh"),
            "<search_results>\n"
            "<result>\n<title>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;</title>\n"
            "<url>HTTPS://x.org/?q=1&amp;r=2</url>\n<snippet>s</snippet>\n</result>\n"
            "<result>\n<title>t</title>\n<url></url>\n<snippet></snippet>\n</result>\n"
            "</search_results>");
  // No hits still give the outer element, not an empty string.
  EXPECT_EQ(formatSearchResultsWithLang({}, "en"), "<search_results>\n</search_results>");
  // The schema is compared as dumped text, so the order of its keys counts too.
  EXPECT_EQ(llm::Json(searchTool()).at("function").at("parameters").dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"精简搜索词，语言与用户问题一致"}},"required":["query"]})");
}

TEST_F(ServiceTest, ThinkingControlPerModelFamily) {
  struct Case {
    std::string mode;
    int64_t budget;
    bool control;
    int64_t sentBudget;
  } cases[] = {{"none", 512, false, 0}, {"template", 0, true, 0}, {"reasoning", 1024, true, 1024}};
  // The rounds share one service, so each sets both the capabilities and the budget before it
  // takes the snapshot; applyThinkingControl is static and gets the service's state only through
  // that snapshot. Mode "none" drops the configured 512 and sends 0 without control, while
  // "reasoning" passes its 1024 on.
  for (const auto& c : cases) {
    llm::ModelCapabilities caps;
    caps.thinking_mode = c.mode;
    service->SetModelCapabilities(caps);
    auto config = service->GetConfig();
    config.reasoning_budget = c.budget;
    service->UpdateConfig(config);
    llm::ChatCompletionRequest request;
    Service::applyThinkingControl(service->turnSnapshot(), request);
    EXPECT_EQ(request.reasoning_control, c.control) << c.mode;
    EXPECT_EQ(request.reasoning_budget, c.sentBudget) << c.mode;
  }
}

}  // namespace
}  // namespace quenlo::chat::testing
