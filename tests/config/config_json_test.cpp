// The exact text of config.json and the record's JSON decoding.
#include <gtest/gtest.h>

#include <limits>

#include "common/json_text.h"
#include "config/config.h"

namespace quenlo::config {
namespace {

using Json = nlohmann::ordered_json;

// The whole default file: key order, two-space indent, shortest numbers (1.0 as 1), null for
// the unset tri-states, and no line break after the closing brace.
constexpr std::string_view kDefaultFileText = R"({
  "model_path": "",
  "mmproj_auto": true,
  "mmproj_offload": true,
  "llama_server_path": "runtime/llama-server",
  "model_dirs": [],
  "api_base": "http://127.0.0.1:8080",
  "engine_mode": "local",
  "engine_ca_file": "",
  "rpc_servers": [],
  "port": 8080,
  "context_size": 8192,
  "temperature": 0.6,
  "top_p": 0.95,
  "top_k": 20,
  "repeat_penalty": 1,
  "kv_unified": false,
  "cache_idle_slots": false,
  "cache_ram": 0,
  "image_min_tokens": 0,
  "image_max_tokens": 0,
  "fit_target": 0,
  "fit_ctx": 0,
  "reasoning": "off",
  "reasoning_budget": 0,
  "reasoning_format": "",
  "system_prompt": "",
  "system_prompt_mode": "append",
  "chat_background": "",
  "chat_background_opacity": 0.8,
  "user_avatar": "",
  "ai_avatar": "",
  "search_mode": "off",
  "thinking_enabled": true,
  "thinking_soft_switch": "auto",
  "sleep_idle_seconds": 120,
  "models_max": 1,
  "rag_enabled": false,
  "rag_active_kb": "default",
  "rag_top_k": 3,
  "rag_min_score": 0.3,
  "rag_chunk_size": 512,
  "rag_chunk_overlap": 64,
  "embedding_model": "",
  "reasoning_budget_message": "",
  "mmap": true,
  "kv_offload": true,
  "context_shift": false,
  "min_p": 0.05,
  "dry_multiplier": 0,
  "dry_base": 1.75,
  "dry_allowed_length": 2,
  "device": "",
  "parallel": 0,
  "cache_type_k": "",
  "cache_type_v": "",
  "spec_type": "",
  "spec_draft_n_max": 0,
  "spec_draft_n_min": 0,
  "cache_type_k_draft": "",
  "cache_type_v_draft": "",
  "spec_ngram_mod_n_min": 0,
  "spec_ngram_mod_n_max": 0,
  "spec_ngram_mod_n_match": 0,
  "spec_ngram_simple_size_n": 0,
  "spec_ngram_simple_size_m": 0,
  "spec_ngram_simple_min_hits": 0,
  "spec_ngram_map_k_size_n": 0,
  "spec_ngram_map_k_size_m": 0,
  "spec_ngram_map_k_min_hits": 0,
  "spec_ngram_map_k4v_size_n": 0,
  "spec_ngram_map_k4v_size_m": 0,
  "spec_ngram_map_k4v_min_hits": 0,
  "lookup_cache_static": "",
  "lookup_cache_dynamic": "",
  "spec_draft_model": "",
  "server_api_key_enabled": true,
  "expose_server": false,
  "swa_full": false,
  "ctx_checkpoints": 0,
  "checkpoint_min_step": 0,
  "tools": "",
  "prefill_assistant": true,
  "slot_prompt_similarity": 0,
  "skip_chat_parsing": false,
  "api_prefix": "",
  "simple_io": false,
  "gpu_layers": 0,
  "flash_attn": null,
  "mlock": null,
  "threads": 0,
  "batch_size": 0,
  "close_action": "ask",
  "reranker_model_path": "",
  "rerank_top_n": 5,
  "slot_save_path": "",
  "slot_save_enabled": false,
  "spec_draft_ngl": 0,
  "spec_draft_device": "",
  "agent": false,
  "ui_mcp_proxy": false,
  "lora_paths": "",
  "hub_endpoint": "https://huggingface.co"
})";

// Uses the same two steps as the file on disk, ToJson and then the writer with indent 2. Members
// come out in the order ToJson adds them, because ordered_json keeps insertion order instead of
// sorting keys.
std::string file_text(const Config& config) { return json_text::write(ToJson(config), 2); }

// Json::parse throws on malformed text, so callers must pass valid JSON; only errors in the
// decoding itself come back through the Result. No base is given here, unlike in the test that
// decodes onto one.
Result<Config> decode(std::string_view text) { return FromJson(Json::parse(text)); }

// The comparison covers the whole text, so adding, renaming or moving a member, or changing a
// default, means editing kDefaultFileText at the matching place.
TEST(ConfigJson, DefaultRecordWritesTheExactFileText) {
  EXPECT_EQ(file_text(DefaultConfig()), kDefaultFileText);
}

// Each search pattern ends with the comma after the value, which pins where the value ends: a
// penalty written as 1.0 would not match "1,".
TEST(ConfigJson, WritesEscapesShortestNumbersAndForcedTriStates) {
  Config config;
  config.system_prompt = "<b>Tom & Jerry</b>";
  config.temperature = 0.7;
  config.repeat_penalty = 1.0;
  // The largest 64-bit value shows that integers are written as integers. A detour through double
  // would round 9223372036854775807 up to 9223372036854775808.
  config.cache_ram = std::numeric_limits<Int>::max();
  // Both tri-states are null by default, so one is set to true and the other to false; a false
  // must be written as false and not fall back to null.
  config.flash_attn = true;
  config.mlock = false;
  std::string text = file_text(config);
  EXPECT_NE(text.find(R"("system_prompt": "\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("temperature": 0.7,)"), std::string::npos);
  EXPECT_NE(text.find(R"("repeat_penalty": 1,)"), std::string::npos);
  EXPECT_NE(text.find(R"("cache_ram": 9223372036854775807,)"), std::string::npos);
  EXPECT_NE(text.find(R"("flash_attn": true,)"), std::string::npos);
  EXPECT_NE(text.find(R"("mlock": false,)"), std::string::npos);
}

// Each value differs from its default, so a member that is lost on writing or skipped on reading
// makes the final comparison fail.
TEST(ConfigJson, EveryKindSurvivesARoundTrip) {
  Config config;
  config.model_path = "models/模型.gguf";
  config.mmproj_auto = false;
  config.port = 9090;
  config.cache_ram = std::numeric_limits<Int>::min();
  // The text form must parse back to the very same double, because the records are compared with
  // ==, not within a tolerance.
  config.top_p = 0.123456789;
  // A tri-state set to false must come back as false, not as unset.
  config.flash_attn = false;
  config.mlock = true;
  config.model_dirs = {"/home/u/.cache/huggingface/hub", "模型"};
  Result<Config> decoded = FromJson(Json::parse(file_text(config)));
  // Stops the test on a failed decode, since the next line dereferences the result.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, config);
}

// A null means different things by kind of field: a plain field keeps the base's value, while a
// tri-state is cleared, because null is one of its three values. An absent key keeps the base's
// value for both.
TEST(ConfigJson, DecodesOntoTheBaseIgnoringUnknownKeysAndNulls) {
  Config base;
  // Both tri-states start as true so that the two outcomes can be told apart: flash_attn is null
  // in the text and ends unset, mlock is absent and stays true.
  base.flash_attn = true;
  base.mlock = true;
  Result<Config> decoded = FromJson(Json::parse(R"({
    "temperature": 0.7, "search_engines": {"tavily_api_key": "k"}, "future_key": [1, 2],
    "port": null, "model_path": null, "flash_attn": null
  })"), base);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->temperature, 0.7);
  EXPECT_EQ(decoded->port, 8080);
  EXPECT_EQ(decoded->model_path, "");
  EXPECT_FALSE(decoded->flash_attn.has_value());
  EXPECT_EQ(decoded->mlock, std::optional<bool>(true));

  // A document that is just null counts as an empty one and gives back the base unchanged.
  EXPECT_EQ(FromJson(Json(nullptr), base), base);
}

// Both ends of the range must be read exactly, without passing through a double, which cannot hold
// 9223372036854775807.
TEST(ConfigJson, IntegersAreSigned64Bit) {
  Result<Config> low = decode(R"({"cache_ram": -9223372036854775808})");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->cache_ram, std::numeric_limits<Int>::min());
  Result<Config> high = decode(R"({"cache_ram": 9223372036854775807})");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->cache_ram, std::numeric_limits<Int>::max());
  // A number without a decimal point is accepted for a floating-point field; the reverse, a
  // fraction for an integer field, is an error.
  Result<Config> real = decode(R"({"temperature": 1})");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->temperature, 1.0);
}

// Nothing is converted to fit: one bad member makes the whole result an error that names the
// field, what was expected and what was found.
TEST(ConfigJson, AValueOfTheWrongTypeFailsTheWholeDecode) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Numbers are shown with their value, other kinds by type name only. 1e3 is a whole number but
  // is parsed as floating point because of its exponent, so it is refused and shown as 1000.
  // 9223372036854775808 is one above the largest signed value. For model_dirs the message
  // describes the offending element, number 3, not the array around it. A document that is no
  // object has no field to name.
  const Case cases[] = {
      {R"({"port": "8080"})", R"(field "port": expected a 64-bit integer, got string)"},
      {R"({"port": 8080.5})", R"(field "port": expected a 64-bit integer, got number 8080.5)"},
      {R"({"port": 1e3})", R"(field "port": expected a 64-bit integer, got number 1000)"},
      {R"({"cache_ram": 9223372036854775808})",
       R"(field "cache_ram": expected a 64-bit integer, got number 9223372036854775808)"},
      {R"({"mmproj_auto": 1})", R"(field "mmproj_auto": expected a boolean, got number 1)"},
      {R"({"flash_attn": "true"})", R"(field "flash_attn": expected a boolean or null, got string)"},
      {R"({"model_path": 5})", R"(field "model_path": expected a string, got number 5)"},
      {R"({"temperature": "0.7"})", R"(field "temperature": expected a number, got string)"},
      {R"({"system_prompt": ["a"]})", R"(field "system_prompt": expected a string, got array)"},
      {R"({"model_dirs": "/models"})", R"(field "model_dirs": expected an array of strings, got string)"},
      {R"({"model_dirs": ["/models", 3]})", R"(field "model_dirs": expected an array of strings, got number 3)"},
      {R"([{"port": 1}])", "expected a JSON object, got array"},
  };
  for (const Case& c : cases) {
    Result<Config> decoded = decode(c.text);
    // The assertion comes before error() is read, which needs a failed result.
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.message) << c.text;
  }
}

// The raw text is needed beside the decoded record because the record holds some reasoning value
// either way and cannot tell whether the file had the key.
TEST(ConfigJson, LegacyThinkingKeysFillReasoningOnlyWhenItIsAbsent) {
  struct Case {
    std::string_view raw;
    bool thinking_enabled;
    std::string_view soft_switch;
    std::string_view reasoning;
  };
  // With thinking disabled the answer is off whatever the soft switch says. With it enabled, think
  // gives on, no_think gives off, and auto or an empty switch gives auto. A reasoning key in the
  // raw object blocks all of this, even when its value is null.
  const Case cases[] = {
      {R"({})", false, "think", "off"},
      {R"({})", true, "think", "on"},
      {R"({})", true, "no_think", "off"},
      {R"({})", true, "auto", "auto"},
      {R"({})", true, "", "auto"},
      {R"({"reasoning": "off"})", true, "think", "kept"},
      {R"({"reasoning": null})", false, "think", "kept"},
      // Raw text that is not an object holds no reasoning key.
      {R"("{\"reasoning\": \"on\"}")", true, "think", "on"},
      {R"(not json)", true, "no_think", "off"},
  };
  for (const Case& c : cases) {
    Config config;
    // No mapping produces this word, so finding it afterwards proves that the migration left the
    // field alone.
    config.reasoning = "kept";
    config.thinking_enabled = c.thinking_enabled;
    config.thinking_soft_switch = c.soft_switch;
    migrateLegacyThinking(config, c.raw);
    EXPECT_EQ(config.reasoning, c.reasoning) << c.raw << " / " << c.soft_switch;
    EXPECT_EQ(config.thinking_soft_switch, c.soft_switch) << "older keys are kept";
  }
}

}  // namespace
}  // namespace quenlo::config
