// The router preset file: its text byte for byte, the default mark, and values the engine would
// read back cut.
#include "models/preset_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;

// Leaves the other fields at their defaults. Two of these are written out, which is why jinja = 1
// and sleep-idle-seconds = 120 appear in sections whose preset never set them.
ModelPreset preset(const std::string& name, const std::string& path) {
  ModelPreset p;
  p.Name = name;
  p.ModelPath = path;
  return p;
}

TEST(GeneratePreset, WritesTheFileTextExactly) {
  ModelPreset qwen = preset("Qwen3-8B", "/app/models/Qwen3-8B-Q4_K_M.gguf");
  qwen.Alias = "default";
  ModelPreset full = preset("Vision", "/app/models/V/v.gguf");
  full.MmprojPath = "/app/models/V/mmproj-v.gguf";
  full.MmprojOffload = true;
  full.CtxSize = 4096;
  full.BatchSize = 512;
  full.UBatchSize = 256;
  full.Threads = 4;
  full.FlashAttn = true;
  full.CacheTypeK = "q8_0";
  full.CacheTypeV = "q4_0";
  full.Mlock = true;
  full.ImageMinTokens = 64;
  full.ImageMaxTokens = 1024;
  full.Reasoning = "auto";
  full.ReasoningBudget = 512;
  full.ReasoningFormat = "deepseek";
  ModelPreset bare = preset("Bare", "/app/models/b.gguf");
  // Turned off, these two give no line at all, not jinja = 0 or sleep-idle-seconds = 0. Bare
  // therefore ends up with its model line alone.
  bare.Jinja = false;
  bare.SleepIdle = 0;
  ModelPreset ranker = preset("ranker", "/data/ranker.gguf");
  ranker.Reranking = true;

  // The global settings are passed out of order and come out sorted by key, from ctx-size to
  // pooling. The models keep the order they are given in.
  const std::string text = GeneratePreset(
      {qwen, full, bare, ranker}, {{"pooling", "mean"}, {"mmproj-offload", "1"}, {"ctx-size", "16384"}});
  // The keys of a section follow a fixed order whatever order the fields were set in. Most
  // switches are written as 1, but flash-attn as on. A blank line closes each section, the last
  // one too.
  EXPECT_EQ(text,
            "[*]\n"
            "ctx-size = 16384\n"
            "mmproj-offload = 1\n"
            "pooling = mean\n"
            "\n"
            "[Qwen3-8B]\n"
            "model = /app/models/Qwen3-8B-Q4_K_M.gguf\n"
            "alias = default\n"
            "jinja = 1\n"
            "sleep-idle-seconds = 120\n"
            "\n"
            "[Vision]\n"
            "model = /app/models/V/v.gguf\n"
            "mmproj = /app/models/V/mmproj-v.gguf\n"
            "mmproj-offload = 1\n"
            "ctx-size = 4096\n"
            "batch-size = 512\n"
            "ubatch-size = 256\n"
            "threads = 4\n"
            "flash-attn = on\n"
            "cache-type-k = q8_0\n"
            "cache-type-v = q4_0\n"
            "mlock = 1\n"
            "image-min-tokens = 64\n"
            "image-max-tokens = 1024\n"
            "reasoning = auto\n"
            "reasoning-budget = 512\n"
            "reasoning-format = deepseek\n"
            "jinja = 1\n"
            "sleep-idle-seconds = 120\n"
            "\n"
            "[Bare]\n"
            "model = /app/models/b.gguf\n"
            "\n"
            "[ranker]\n"
            "model = /data/ranker.gguf\n"
            "jinja = 1\n"
            "sleep-idle-seconds = 120\n"
            "reranking = 1\n"
            "\n");
  // Without global settings there is no [*] section, not even an empty one.
  EXPECT_EQ(GeneratePreset({bare}), "[Bare]\nmodel = /app/models/b.gguf\n\n");
}

TEST(GeneratePreset, LeavesOutWhatTheEngineWouldReadCut) {
  quenlo::testing::LogCapture logs;
  // A bad value drops the whole model, not just its line, because a section without its model path
  // would be of no use. Of four models only ok stays. The line breaks in the last path would
  // otherwise start a section called evil. A bad global setting goes alone and ctx-size remains.
  const std::string text = GeneratePreset(
      {preset("ok", "/app/models/ok.gguf"), preset("C#", "/app/models/C#/x.gguf"),
       preset("semi", "/app/models/a;b.gguf"), preset("split", "/app/models/a\n[evil]\nmodel = /x.gguf")},
      {{"ctx-size", "8192"}, {"pooling", "mean;max"}});
  EXPECT_EQ(text, "[*]\nctx-size = 8192\n\n[ok]\nmodel = /app/models/ok.gguf\njinja = 1\nsleep-idle-seconds = 120\n\n");
  // One message per model left out: C#, semi and split.
  EXPECT_EQ(logs.count("[preset] model left out of the preset file: '#', ';' or a line break in a value would cut it"), 3u);
  EXPECT_TRUE(logs.find("[preset] global setting left out: '#', ';' or a line break would cut it"));
}

TEST(GeneratePreset, LeavesOutWhatTheEngineWouldReadTrimmedOrAsGlobal) {
  quenlo::testing::LogCapture logs;
  // The name " 3" starts with a blank and the tail path ends in a tab; both would come back
  // trimmed. The blank inside the path of " 3" is no problem, as it is not at an end. A model
  // named * would write [*], the section of the global settings.
  const std::string text = GeneratePreset(
      {preset("ok", "/app/models/ok.gguf"), preset(" 3", "/app/models/ 3.gguf"),
       preset("tail", "/app/models/tail.gguf\t"), preset("*", "/app/models/*.gguf")},
      {{"ctx-size", "8192"}, {"pooling", " mean"}});
  EXPECT_EQ(text, "[*]\nctx-size = 8192\n\n[ok]\nmodel = /app/models/ok.gguf\njinja = 1\nsleep-idle-seconds = 120\n\n");
  // One message covers both reasons, so the two trimmed values and the * name add up to 3.
  EXPECT_EQ(logs.count("[preset] model left out of the preset file: a value would be trimmed or its section read as the global one"), 3u);
  EXPECT_TRUE(logs.find("[preset] global setting left out: blanks at its ends would be trimmed"));
}

// A running model is looked up by preset name and comes first. Next is the configured path,
// matched exactly or by file name alone, so /elsewhere/Qwen3-8B-Q4_K_M.gguf finds the file in
// models. If neither matches, the first preset gets the mark.
TEST(SetDefaultAlias, MarksExactlyOnePreset) {
  const struct {
    const char* configured;
    const char* running;
    const char* marked;
  } cases[] = {
      {"/elsewhere/Qwen3-8B-Q4_K_M.gguf", "", "Qwen3-8B"},  // by file name
      {"models/X/gemma.gguf", "", "gemma"},                 // by exact path
      {"", "", "a"},                                        // none configured: the first
      {"models/unknown.gguf", "", "a"},                     // no match: the first
      {"", "Qwen3-8B", "Qwen3-8B"},                         // the running holder keeps it over the first
      {"models/X/gemma.gguf", "Qwen3-8B", "Qwen3-8B"},      // and over the configured path
      {"models/X/gemma.gguf", "gone", "gemma"},             // a holder no longer in the folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " running " + c.running);
    // Built anew for each case, since SetDefaultAlias changes the presets in place.
    std::vector<ModelPreset> presets = {preset("a", "models/a.gguf"), preset("gemma", "models/X/gemma.gguf"),
                                        preset("Qwen3-8B", "models/Qwen3-8B-Q4_K_M.gguf")};
    // Put on gemma, so the cases that choose another preset show that an old mark is cleared.
    presets[1].Alias = "default";  // a stale mark
    SetDefaultAlias(presets, c.configured, c.running);
    for (const auto& p : presets) EXPECT_EQ(p.Alias, p.Name == c.marked ? "default" : "") << p.Name;
  }
  std::vector<ModelPreset> none;
  // With no presets there is no first one to fall back on, and the call must simply do nothing.
  SetDefaultAlias(none, "x");
  EXPECT_TRUE(none.empty());
}

TEST(WritePresetFile, CreatesTheFolderAndReplacesTheFile) {
  quenlo::testing::TempDir dir;
  const fs::path file = dir / "nested/app/router-preset.ini";
  ASSERT_TRUE(WritePresetFile(file, "old"));
  // The second write finds folder and file in place. Its text must replace the old one in full,
  // not follow it.
  ASSERT_TRUE(WritePresetFile(file, "[a]\nmodel = /a.gguf\n\n"));
  EXPECT_EQ(quenlo::testing::read_file(file), "[a]\nmodel = /a.gguf\n\n");
  // The mask keeps the permission bits only. The expected mode is 0644: the owner may write, all
  // others may read.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A regular file stands where the folder would have to be, so the write fails while making the
  // folder, and the message names that step.
  quenlo::testing::write_file(dir / "blocker", "");
  auto blocked = WritePresetFile(dir / "blocker/router-preset.ini", "x");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), ::testing::StartsWith("create preset dir: "));
}

}  // namespace
}  // namespace quenlo::models
