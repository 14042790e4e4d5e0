// The metadata record: which keys fill which fields, which value types count, multi-token
// prediction and its gemma4 exception, reasoning by architecture and path, the cache, and the
// parameter-count estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "system/gguf.h"

namespace quenlo::system {
namespace {

using testing::GGUFType;
using testing::GGUFWriter;
using testing::LogCapture;
using testing::TempDir;

// Builds small GGUF files with GGUFWriter, reads them back through the parser, and compares the
// resulting record, the log entries or the error text with expected values. The fixture owns a
// temporary folder; its helpers write a header there and parse it, while tests that need the path,
// a larger file or a failed read call the parser directly. The size-label and parameter-count
// tests need no file, and the last test reads real models if their folder exists. Most tests walk
// a table of cases and name the failing case in the message.
class GGUFMetadataTest : public ::testing::Test {
 protected:
  // Writing the same name again replaces the earlier file, which lets a table of cases share one
  // name as long as the uncached parser reads it.
  std::filesystem::path put(const GGUFWriter& writer, const std::string& name = "model.gguf") {
    auto path = dir_ / name;
    writer.write(path);
    return path;
  }
  // A failed parse is recorded as a test failure but does not stop the test: the caller gets a
  // default record, so a loop still reaches its remaining cases. Tests that expect an error must
  // call the parser themselves.
  GGUFMetadata parse(const GGUFWriter& writer, const std::string& name = "model.gguf") {
    auto meta = ParseGGUFMetadata(put(writer, name));
    EXPECT_TRUE(meta) << meta.error().message();
    return meta.value_or(GGUFMetadata{});
  }

  TempDir dir_;
};

TEST_F(GGUFMetadataTest, FillsEveryFieldFromItsKey) {
  // The shape keys deliberately use different integer widths and signs, so this also checks that a
  // field is not tied to one stored type. The foreign keys carry 99, a value that would show up in
  // BlockCount or EmbeddingLength if a key were matched by less than the full architecture name
  // and its dot.
  GGUFWriter writer;
  writer.kv("general.architecture", "qwen2")
      .kv("general.size_label", "1.5B")
      .kv("general.parameter_count", std::uint64_t{1543714304})
      .kv("tokenizer.chat_template", "{{ messages }}")
      .kv("tokenizer.chat_template_tool_use", "{{ tools }}")
      .kv("qwen2.block_count", std::uint32_t{28})
      .kv("qwen2.embedding_length", std::uint64_t{1536})
      .kv("qwen2.context_length", std::int32_t{32768})
      .kv("qwen2.expert_count", std::uint16_t{64})
      .kv("qwen2.expert_used_count", std::uint8_t{8})
      .kv("qwen2.attention.head_count_kv", std::int64_t{2})
      .kv("qwen2.attention.key_length", std::int16_t{128})
      .stringArray("tokenizer.ggml.tokens", {"a", "b"})
      // Keys of other architectures, including one the architecture name is a prefix of.
      .kv("llama.block_count", std::uint32_t{99})
      .kv("qwen2vl.embedding_length", std::uint32_t{99});
  auto path = dir_ / "model.gguf";
  // The header is far shorter than 5,000,000 bytes; the hole makes up the rest, so FileSize must
  // come from the size of the file and not from the bytes parsed.
  writer.write(path, 5'000'000);

  auto meta = ParseGGUFMetadata(path);
  ASSERT_TRUE(meta) << meta.error().message();
  GGUFMetadata expected;
  expected.Architecture = "qwen2";
  expected.BlockCount = 28;
  expected.EmbeddingLength = 1536;
  expected.ContextLength = 32768;
  expected.FileSize = 5'000'000;
  expected.ExpertCount = 64;
  expected.ExpertUsed = 8;
  expected.SizeLabel = "1.5B";
  expected.NParams = 1543714304;
  expected.ChatTemplate = "{{ messages }}";
  expected.ChatTemplateToolUse = "{{ tools }}";
  expected.KVHeadCount = 2;
  expected.HeadDimKV = 128;
  // Comparing whole records also catches a field that was filled without a key for it: whatever is
  // not set above must keep its default.
  EXPECT_EQ(*meta, expected);
}

TEST_F(GGUFMetadataTest, ShapeKeysCountOnlyAsIntegersThatFit) {
  struct Case {
    std::string name;
    // A rejected value leaves BlockCount at 0, while int8 -3 stays -3, so the sign is kept and
    // negatives are not filtered here. Whole-numbered floats such as 32.0 are still refused. The
    // largest uint64 must give 0; a plain cast to int would turn it into -1.
    GGUFWriter blockCount;  // holds only the llama.block_count pair
    int expected;
  } cases[] = {
      {"int8", GGUFWriter().kv("llama.block_count", std::int8_t{-3}), -3},
      {"uint64", GGUFWriter().kv("llama.block_count", std::uint64_t{80}), 80},
      {"float", GGUFWriter().kv("llama.block_count", 32.0f), 0},
      {"double", GGUFWriter().kv("llama.block_count", 32.0), 0},
      {"bool", GGUFWriter().kv("llama.block_count", true), 0},
      {"string", GGUFWriter().kv("llama.block_count", "32"), 0},
      {"array", GGUFWriter().array("llama.block_count", GGUFType::UInt32, 0, ""), 0},
      {"beyond int", GGUFWriter().kv("llama.block_count", std::int64_t{1} << 40), 0},
      {"beyond int64", GGUFWriter().kv("llama.block_count", ~std::uint64_t{0}), 0},
  };
  for (auto& c : cases) {
    // The architecture pair goes in after the block count, so the parser has to find
    // llama.block_count even though it meets that key before it knows the architecture. The call
    // changes the case's own writer, which is why the loop variable is not const.
    c.blockCount.kv("general.architecture", "llama");
    EXPECT_EQ(parse(c.blockCount, c.name + ".gguf").BlockCount, c.expected) << c.name;
  }
}

TEST_F(GGUFMetadataTest, ParameterCountTakesIntegersAndCutFloats) {
  struct Case {
    std::string name;
    // Unlike the shape keys, floats count here and lose their fraction: 1500000000.9 gives
    // 1500000000, where rounding would give 1500000001. 8e9f is exact in a float, so it can be
    // compared exactly. NaN and 1e30 have no int64 value and must give 0. These headers have no
    // architecture pair, so the count cannot depend on one.
    GGUFWriter count;
    std::int64_t expected;
  } cases[] = {
      {"uint64", GGUFWriter().kv("general.parameter_count", std::uint64_t{7'000'000'000}),
       7'000'000'000},
      {"int8", GGUFWriter().kv("general.parameter_count", std::int8_t{-5}), -5},
      {"float64 cut", GGUFWriter().kv("general.parameter_count", 1.5e9 + 0.9), 1'500'000'000},
      {"float32", GGUFWriter().kv("general.parameter_count", 8e9f), 8'000'000'000},
      {"NaN", GGUFWriter().kv("general.parameter_count", std::nan("")), 0},
      {"too large float", GGUFWriter().kv("general.parameter_count", 1e30), 0},
      {"string", GGUFWriter().kv("general.parameter_count", "7B"), 0},
      {"bool", GGUFWriter().kv("general.parameter_count", true), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.count, c.name + ".gguf").NParams, c.expected) << c.name;
  }
}

TEST_F(GGUFMetadataTest, TextFieldsNeedStringValues) {
  // If the number 1 were turned into the text "1", the key 1.block_count would match and
  // BlockCount would be 4. The zero below shows that a non-string architecture is treated as
  // absent.
  auto meta = parse(GGUFWriter()
                        .kv("general.architecture", std::uint32_t{1})
                        .kv("general.size_label", 8.0)
                        .kv("1.block_count", std::uint32_t{4}));
  EXPECT_EQ(meta.Architecture, "");
  EXPECT_EQ(meta.SizeLabel, "");
  EXPECT_EQ(meta.BlockCount, 0);
}

TEST_F(GGUFMetadataTest, DetectsPredictionHeadsExceptOnGemma4) {
  struct Case {
    std::string architecture;
    // A head counts when its key starts with the file's own architecture and its value is an
    // integer above zero; 0, the float 1.0 and another architecture's key do not. Gemma_4 shows
    // that the exception also covers a spelling with a capital and an underscore.
    GGUFWriter head;  // the architecture's prediction-head key, if any
    bool expected;
  } cases[] = {
      {"qwen3next", GGUFWriter().kv("qwen3next.nextn_predict_layers", std::uint32_t{1}), true},
      {"glm4moe", GGUFWriter().kv("glm4moe.n_mtp", std::int64_t{2}), true},
      {"deepseek3", GGUFWriter().kv("deepseek3.mtp_count", std::uint8_t{1}), true},
      {"qwen3next", GGUFWriter().kv("qwen3next.nextn_predict_layers", std::int32_t{0}), false},
      {"qwen3next", GGUFWriter().kv("qwen3next.nextn_predict_layers", 1.0f), false},
      {"llama", GGUFWriter().kv("qwen3next.nextn_predict_layers", std::uint32_t{1}), false},
      {"llama", GGUFWriter(), false},
      {"gemma4", GGUFWriter().kv("gemma4.nextn_predict_layers", std::uint32_t{1}), false},
      {"Gemma_4", GGUFWriter().kv("Gemma_4.n_mtp", std::uint32_t{1}), false},
  };
  for (auto& c : cases) {
    // A new capture for each case matters because find returns the first match: one shared by the
    // loop would keep returning the first case's entry.
    LogCapture logs;
    c.head.kv("general.architecture", c.architecture);
    EXPECT_EQ(parse(c.head, "head.gguf").HasMTP, c.expected) << c.architecture;
    auto detection = logs.find("[gguf] MTP detection result");
    // The result is logged for negative cases too, with the architecture spelled as in the file.
    ASSERT_TRUE(detection) << c.architecture;
    EXPECT_EQ(testing::field(*detection, "architecture"), c.architecture);
  }
}

TEST_F(GGUFMetadataTest, Gemma4PredictionHeadIsDisabledWithAWarning) {
  LogCapture logs;
  auto meta = parse(GGUFWriter()
                        .kv("general.architecture", "gemma4")
                        .kv("gemma4.nextn_predict_layers", std::uint32_t{1}));
  EXPECT_FALSE(meta.HasMTP);
  auto detection = logs.find("[gguf] MTP detection result");
  ASSERT_TRUE(detection);
  // The entry reports true although the record ends up false: detection is logged before the
  // exception clears the flag, so the log still shows that the file has a head.
  EXPECT_EQ(testing::field(*detection, "has_mtp"), true);
  auto warning = logs.find(
      "[gguf] MTP detected but architecture incompatible with llama-server spec-decoding, "
      "disabling HasMTP");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log::Level::warn);
  EXPECT_EQ(testing::field(*warning, "architecture"), "gemma4");
}

TEST_F(GGUFMetadataTest, RecognisesReasoningModelsByArchitectureOrPath) {
  struct Case {
    std::string architecture;
    // Either source is enough, and a folder name counts as well as the file name. The two use
    // different rules: a path with gemma-3 is recognised, while the architecture gemma3 alone is
    // not.
    std::string path;  // below the test folder
    bool expected;
  } cases[] = {
      {"qwen3moe", "model.gguf", true},
      {"Phi4", "model.gguf", true},
      {"deepseek2", "model.gguf", true},
      {"llama", "My-Qwen3.6-Finetune.gguf", true},
      {"llama", "DeepSeek-R1-Distill/model.gguf", true},
      {"", "gemma-3-4b-it.gguf", true},
      {"llama", "Llama-3.1-8B.gguf", false},
      {"gemma3", "model.gguf", false},
      {"mistral", "Mistral-7B.gguf", false},
  };
  for (const auto& c : cases) {
    auto meta = parse(GGUFWriter().kv("general.architecture", c.architecture), c.path);
    EXPECT_EQ(meta.HasReasoning, c.expected) << c.architecture << " " << c.path;
  }
}

TEST_F(GGUFMetadataTest, CacheKeepsResultsAndFailuresUntilInvalidated) {
  auto path = dir_ / "cached.gguf";
  // The file does not exist yet, so this first call stores a failure under the path.
  auto missing = ParseGGUFMetadataCached(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open gguf: ")) << missing.error().message();

  GGUFWriter().kv("general.architecture", "llama").write(path);
  auto again = ParseGGUFMetadataCached(path);
  ASSERT_FALSE(again) << "the failure was cached, the file is not read again";
  EXPECT_EQ(again.error(), missing.error());

  // Clearing drops stored failures as well as results, so the next call opens the file that now
  // exists.
  InvalidateGGUFCache();
  auto found = ParseGGUFMetadataCached(path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Architecture, "llama");

  GGUFWriter().kv("general.architecture", "qwen3").write(path);
  // The overwritten file still yields the old architecture: a cached entry is not checked against
  // the file, and code that replaces a model must invalidate the cache to see the change.
  EXPECT_EQ(ParseGGUFMetadataCached(path)->Architecture, "llama");
  InvalidateGGUFCache();
  EXPECT_EQ(ParseGGUFMetadataCached(path)->Architecture, "qwen3");
}

TEST_F(GGUFMetadataTest, CacheRefusesTheEmptyPath) {
  auto result = ParseGGUFMetadataCached("");
  ASSERT_FALSE(result);
  // The empty path has its own message, without the "open gguf: " prefix of a file that cannot be
  // opened.
  EXPECT_EQ(result.error().message(), "empty path");
}

TEST(SizeLabelTest, EstimatesParameterCounts) {
  struct Case {
    // The label must end in b or B, with an optional scale letter before it and an optional count
    // in front: 2x1.5 mB is 2 × 1.5 × 1,000,000 = 3,000,000. Without a scale letter the unit is a
    // billion. 270M lacks the final b and gives 0, as do labels with extra text and a product too
    // large for int64.
    std::string label;
    std::int64_t expected;
  } cases[] = {
      {"8B", 8'000'000'000},
      {"8x7B", 56'000'000'000},
      {"8X7b", 56'000'000'000},
      {"1.5b", 1'500'000'000},
      {"0.5B", 500'000'000},
      {"7 B", 7'000'000'000},
      {"2x1.5 mB", 3'000'000},
      {"135Mb", 135'000'000},
      {"1TB", 1'000'000'000'000},
      {"2kB", 2'000},
      {"1qb", 1'000'000'000'000'000},
      {"270M", 0},
      {"30B-A3B", 0},
      {"", 0},
      {"B", 0},
      {"1.5.5B", 0},
      {"big", 0},
      {"99999999999999999999B", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateNParamsFromSizeLabel(c.label), c.expected) << c.label;
  }
}

TEST(ResolveNParamsTest, PrefersKnownThenHeaderThenLabel) {
  // The counted record carries a count and a label that disagree, 7 billion against 8B, so the
  // result shows which one was used. A negative count, which the parser can return, falls through
  // to the label.
  GGUFMetadata counted;
  counted.NParams = 7'000'000'000;
  counted.SizeLabel = "8B";
  GGUFMetadata labelled;
  labelled.SizeLabel = "8x7B";
  GGUFMetadata negative;
  negative.NParams = -1;
  negative.SizeLabel = "3B";
  GGUFMetadata nothing;
  struct Case {
    std::string name;
    const GGUFMetadata* metadata;
    // Zero or a negative number means not known, and the metadata is consulted instead.
    double known;
    double expected;
  } cases[] = {
      {"known wins", &counted, 4e9, 4e9},
      {"no metadata", nullptr, 0, 0},
      {"no metadata, negative known", nullptr, -2, 0},
      {"header count", &counted, 0, 7e9},
      {"size label", &labelled, 0, 56e9},
      {"negative header count", &negative, 0, 3e9},
      {"nothing", &nothing, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveNParams(c.metadata, c.known), c.expected) << c.name;
  }
}

// The engine captures' real model files, when this machine has them.
TEST(TinyModelsTest, ReadsRealHeaders) {
  const std::filesystem::path folder = QUENLO_TINY_MODELS_DIR;
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no " << folder;
  for (const char* name : {"TinyChat-A-F32.gguf", "TinyChat-B-F32.gguf", "TinyChat-C-F16.gguf"}) {
    auto meta = ParseGGUFMetadata(folder / name);
    ASSERT_TRUE(meta) << name << ": " << meta.error().message();
    EXPECT_EQ(meta->Architecture, "llama") << name;
    EXPECT_EQ(meta->BlockCount, 2) << name;
    EXPECT_EQ(meta->EmbeddingLength, 128) << name;
    EXPECT_EQ(meta->ContextLength, 2048) << name;
    EXPECT_NE(meta->ChatTemplate, "") << name;
    EXPECT_FALSE(meta->HasMTP) << name;
    EXPECT_FALSE(meta->HasReasoning) << name;
    EXPECT_EQ(meta->FileSize, std::filesystem::file_size(folder / name)) << name;
    auto pairs = ParseGGUFKV(folder / name);
    ASSERT_TRUE(pairs);
    // The vocabulary's key is present but holds an empty value: the parser steps over the array's
    // contents without keeping them.
    EXPECT_EQ(pairs->at("tokenizer.ggml.tokens"), GGUFValue()) << name;
    // Every pair the header declares, those after the vocabulary and merges too.
    std::uint64_t declared = 0;
    std::ifstream file(folder / name, std::ios::binary);
    // The pair count sits at byte 16, after the 4-byte magic, the 4-byte version and the 8-byte
    // tensor count. Reading it here, apart from the parser, gives an independent number to compare
    // with.
    file.seekg(16).read(reinterpret_cast<char*>(&declared), sizeof declared);
    EXPECT_EQ(pairs->size(), declared) << name;
  }
}

}  // namespace
}  // namespace quenlo::system
