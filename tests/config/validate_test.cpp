// The validation rules: order, boundaries and the exact wording of each message.
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "common/quote_text.h"

namespace quenlo::config {
namespace {

// One edit to a default record and the outcome it must have. As the rest of the record keeps its
// defaults, the edited fields alone decide the result.
struct Case {
  std::function<void(Config&)> change;
  std::string_view message;  // empty: the record is valid
};

// Builds a fresh record for each case, so no edit leaks into the next. The case number in a
// failure counts from 0 in the caller's list.
void expect_cases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    Config config;
    cases[i].change(config);
    Status status = Validate(config);
    if (cases[i].message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid status.
      EXPECT_TRUE(status) << "case " << i << ": " << status.error().message();
    } else {
      // A failed assertion leaves this function, so the cases after it are not run; the
      // expectations beside it let the loop go on.
      ASSERT_FALSE(status) << "case " << i;
      EXPECT_EQ(status.error().message(), cases[i].message) << "case " << i;
    }
  }
}

// Numbers are judged as they are but printed with two decimals: 2.005 breaks the limit of 2 and
// still appears as 2.00. The overlap of 512 fails because it must be strictly below the default
// chunk size, also 512.
TEST(Validate, EachRuleHasItsExactMessage) {
  expect_cases({
      {[](Config& c) { c.port = 0; }, "invalid port: 0 (must be 1-65535)"},
      {[](Config& c) { c.port = 65536; }, "invalid port: 65536 (must be 1-65535)"},
      {[](Config& c) { c.context_size = 0; }, "invalid context_size: 0 (must be 1-131072)"},
      {[](Config& c) { c.context_size = 262144; },
       "invalid context_size: 262144 (must be 1-131072)"},
      {[](Config& c) { c.temperature = 2.005; }, "invalid temperature: 2.00 (must be 0-2)"},
      {[](Config& c) { c.temperature = -0.5; }, "invalid temperature: -0.50 (must be 0-2)"},
      {[](Config& c) { c.top_p = 1.5; }, "invalid top_p: 1.50 (must be 0-1)"},
      {[](Config& c) { c.top_k = -1; }, "invalid top_k: -1 (必须 >= 0)"},
      {[](Config& c) { c.min_p = 1.25; }, "invalid min_p: 1.25 (必须为 0-1)"},
      {[](Config& c) { c.repeat_penalty = -1; }, "invalid repeat_penalty: -1.00 (must be >= 0)"},
      {[](Config& c) { c.chat_background_opacity = 1.1; },
       "invalid chat_background_opacity: 1.10 (must be 0-1)"},
      {[](Config& c) { c.dry_multiplier = -0.1; }, "invalid dry_multiplier: -0.10 (必须 >= 0)"},
      {[](Config& c) { c.dry_base = -2; }, "invalid dry_base: -2.00 (必须 >= 0)"},
      {[](Config& c) { c.dry_allowed_length = -3; }, "invalid dry_allowed_length: -3 (必须 >= 0)"},
      {[](Config& c) { c.rag_top_k = 0; }, "invalid rag_top_k: 0 (必须 > 0)"},
      {[](Config& c) { c.rag_min_score = 1.5; }, "invalid rag_min_score: 1.50 (必须为 0-1)"},
      {[](Config& c) { c.rag_chunk_overlap = 512; },
       "invalid rag_chunk_overlap: 512 (必须小于 rag_chunk_size: 512)"},
      {[](Config& c) { c.model_dirs = {"/models", ""}; }, "invalid model_dirs: 模型文件夹路径不能为空"},
      {[](Config& c) { c.engine_mode = "cloud"; }, R"(invalid engine_mode: "cloud" (必须是 local / remote))"},
      {[](Config& c) { c.rpc_servers = {"10.0.0.2:50052", "10.0.0.3"}; }, R"(invalid rpc_servers: "10.0.0.3" (格式应为 主机:端口))"},
      {[](Config& c) { c.rpc_servers = {"host:70000"}; }, R"(invalid rpc_servers: "host:70000" (格式应为 主机:端口))"},
      {[](Config& c) { c.rpc_servers = {"a,b:1"}; }, R"(invalid rpc_servers: "a,b:1" (格式应为 主机:端口))"},
      {[](Config& c) { c.rpc_servers = {"[::1]:50052"}; }, R"(invalid rpc_servers: "[::1]:50052" (格式应为 主机:端口))"},
      {[](Config& c) { c.hub_endpoint = "file:///etc"; }, R"(invalid hub_endpoint: "file:///etc" (必须以 http:// 或 https:// 开头))"},
      {[](Config& c) { c.search_mode = "On"; }, R"(invalid search_mode: "On" (必须是 off / auto / on))"},
      {[](Config& c) { c.search_mode = ""; }, R"(invalid search_mode: "" (必须是 off / auto / on))"},
      {[](Config& c) { c.system_prompt_mode = "prepend"; },
       R"(invalid system_prompt_mode: "prepend" (必须是 append / replace))"},
  });
}

// Limits are inclusive at both ends. The overlap is compared only when the chunk size is above
// zero, so 0 with 100000 passes, as does 512 with 511; a negative overlap passes too. An empty
// system_prompt_mode is valid, while an empty search_mode is not.
TEST(Validate, RangeEndsAndUnsetValuesAreValid) {
  expect_cases({
      {[](Config& c) { c.port = 1; }, ""},
      {[](Config& c) { c.port = 65535; }, ""},
      {[](Config& c) { c.context_size = 131072; }, ""},
      {[](Config& c) { c.temperature = 0; c.top_p = 0; c.min_p = 0; }, ""},
      {[](Config& c) { c.temperature = 2; c.top_p = 1; c.min_p = 1; c.rag_min_score = 1; }, ""},
      {[](Config& c) { c.chat_background_opacity = 0; c.dry_multiplier = 0; c.dry_base = 0; }, ""},
      {[](Config& c) { c.rag_chunk_size = 0; c.rag_chunk_overlap = 100000; }, ""},
      {[](Config& c) { c.rag_chunk_size = 512; c.rag_chunk_overlap = 511; }, ""},
      {[](Config& c) { c.rag_chunk_overlap = -5; }, ""},
      {[](Config& c) { c.system_prompt_mode = ""; }, ""},
      {[](Config& c) { c.search_mode = "auto"; c.system_prompt_mode = "replace"; }, ""},
      {[](Config& c) { c.engine_mode = "remote"; c.rpc_servers = {"gpu-box:50052", "10.0.0.2:65535"}; }, ""},
      {[](Config& c) { c.hub_endpoint = "https://hub-mirror.example.cn"; }, ""},
  });
}

// Three fields are broken at once, and set in the reverse of the order in which they are reported,
// so the order of the checks decides the message, not the order of the edits.
TEST(Validate, ReportsTheFirstBrokenRuleOnly) {
  Config config;
  config.search_mode = "sometimes";
  config.top_k = -1;
  config.port = 0;
  EXPECT_EQ(Validate(config).error().message(), "invalid port: 0 (must be 1-65535)");
  // With the port repaired, top_k is reported next although search_mode is still wrong. Moving a
  // rule in Validate can therefore change which message a user sees.
  config.port = 8080;
  EXPECT_EQ(Validate(config).error().message(), "invalid top_k: -1 (必须 >= 0)");
}

// Expected values are raw strings, so their backslashes are literal characters of the output.
TEST(QuoteText, EscapesLikeTheMessageFormat) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"On", R"("On")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\x01\x7f", R"("a\nb\tc\x01\x7f")"},
      {"自动", R"("自动")"},
      {"\xff!", R"("\xff!")"},
      {"\xC2\xA0|\xE2\x80\xA8|\xEF\xBB\xBF", R"("\u00a0|\u2028|\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace quenlo::config
