// The engine's command line and environment, argument by argument.
#include "engine/server_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/temp_dir.h"

namespace quenlo::engine {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// The launch record of a configuration on a 16-processor machine without GPU, for a model file
// that cannot be read (as with an empty model_path).
ServerConfig record_for(const std::function<void(config::Config&)>& change = {}) {
  // The change is applied to the user's settings before BuildServerConfig runs, so it passes
  // through the rules that merge them with the computed values. Tests that need an exact field in
  // the launch record modify the returned ServerConfig instead.
  ServerConfigSources sources;
  sources.config = config::DefaultConfig();
  if (change) change(sources.config);
  sources.computed = system::CalculateSmartParams(system::HardwareInfo{.CPUCores = 16}, "/nonexistent/model.gguf");
  sources.app_dir = "/opt/quenlo";
  sources.server_path = "/opt/quenlo/runtime/llama-server";
  return BuildServerConfig(sources);
}

bool contains(const Args& args, const std::string& item) {
  return std::ranges::find(args, item) != args.end();
}

// The value following `flag`, or "" when the flag is absent.
std::string value_of(const Args& args, const std::string& flag) {
  // The first occurrence counts. A flag in last place also gives "", which avoids reading past the
  // end but means that "" does not prove absence; tests for absence use contains.
  auto it = std::ranges::find(args, flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

TEST(ServerArgs, DefaultConfigurationWithoutGPU) {
  // The order is part of the expectation: the list is compared element by element, so a new,
  // missing or moved argument fails here. With 16 processors the computed thread count is 6, and
  // without a GPU the layer count is passed as "auto".
  const Args expected = {
      "--models-dir", "/opt/quenlo/models", "--port", "8080", "--jinja", "--fit", "on",
      "--host", "127.0.0.1", "--models-max", "3", "--sleep-idle-seconds", "120",
      "--gpu-layers", "auto", "--cache-type-k", "q4_0", "--cache-type-v", "q4_0", "--mlock",
      "-t", "6",
      // The computed CPU batch (64 / 32) is raised so a knowledge-base chunk embeds in one
      // micro-batch; everything else is the default command line exactly.
      "-b", "512", "-ub", "512",
      "-c", "8192", "--mmproj-auto", "--reasoning", "off", "--min-p", "0.05", "--timeout", "900",
      "--embedding", "--pooling", "mean"};
  EXPECT_THAT(BuildServerArgs(record_for(), false), ElementsAreArray(expected));
}

TEST(ServerArgs, ConditionalArguments) {
  // The change works on a finished launch record, so the values reach BuildServerArgs exactly as
  // written, without the defaults and limits BuildServerConfig would apply. Each case looks at the
  // arguments it concerns and leaves the rest to the default command line test.
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> change;
    std::function<void(const Args&)> check;
  };
  const Case cases[] = {
      {"exposed with a key listens everywhere",
       [](ServerConfig& c) { c.ExposeServer = true; c.APIKey = "k"; },
       [](const Args& a) { EXPECT_EQ(value_of(a, "--host"), "0.0.0.0"); }},
      {"exposed without a key stays on loopback",
       [](ServerConfig& c) { c.ExposeServer = true; },
       [](const Args& a) { EXPECT_EQ(value_of(a, "--host"), "127.0.0.1"); }},
      {"the access key never appears on the command line",
       [](ServerConfig& c) { c.APIKey = "secret-key"; },
       [](const Args& a) {
         // Both the flag and the value are looked for, so the key would also be found if it were
         // passed under another flag. It reaches the engine through LLAMA_API_KEY, as the
         // environment test below shows.
         EXPECT_FALSE(contains(a, "--api-key"));
         EXPECT_FALSE(contains(a, "secret-key"));
       }},
      {"DRY off leaves out its base and length",
       [](ServerConfig& c) { c.DryMultiplier = 0; c.DryBase = 1.75; c.DryAllowedLength = 2; },
       [](const Args& a) {
         // The base and length are set to usable values, so their absence must come from the
         // multiplier being 0.
         EXPECT_FALSE(contains(a, "--dry-multiplier"));
         EXPECT_FALSE(contains(a, "--dry-base"));
         EXPECT_FALSE(contains(a, "--dry-allowed-length"));
       }},
      {"floats have two decimals",
       [](ServerConfig& c) { c.DryMultiplier = 0.8; c.DryBase = 1.75; c.SlotPromptSimilarity = 0.5; },
       [](const Args& a) {
         EXPECT_EQ(value_of(a, "--dry-multiplier"), "0.80");
         EXPECT_EQ(value_of(a, "--dry-base"), "1.75");
         // The length is an integer and gets no decimals, unlike the 0.8 that becomes "0.80".
         EXPECT_EQ(value_of(a, "--dry-allowed-length"), "2");
         EXPECT_EQ(value_of(a, "--slot-prompt-similarity"), "0.50");
       }},
      {"LoRA items are trimmed and blanks skipped",
       [](ServerConfig& c) { c.LoraPaths = " a.gguf, ,b.gguf "; },
       [](const Args& a) {
         // The comparison runs from the first --lora to the end of the list, so it also requires
         // that nothing follows the LoRA arguments here. The input " a.gguf, ,b.gguf " has three
         // items; the middle one is blank and yields no flag.
         auto first = std::ranges::find(a, "--lora");
         EXPECT_EQ(Args(first, a.end()),
                   (Args{"--lora", "a.gguf", "--lora", "b.gguf", "--lora-init-without-apply"}));
       }},
      {"only blank LoRA items still ask for init without apply",
       [](ServerConfig& c) { c.LoraPaths = " , "; },
       [](const Args& a) {
         // The switch depends on the setting being non-empty, not on an item surviving the
         // trimming.
         EXPECT_FALSE(contains(a, "--lora"));
         EXPECT_TRUE(contains(a, "--lora-init-without-apply"));
       }},
      {"agent wins over the MCP proxy",
       [](ServerConfig& c) { c.Agent = true; c.UIMcpProxy = true; },
       [](const Args& a) {
         EXPECT_TRUE(contains(a, "--agent"));
         EXPECT_FALSE(contains(a, "--ui-mcp-proxy"));
       }},
      {"the MCP proxy alone",
       [](ServerConfig& c) { c.UIMcpProxy = true; },
       [](const Args& a) { EXPECT_TRUE(contains(a, "--ui-mcp-proxy")); }},
      {"ngram-mod numbers belong to their type only",
       [](ServerConfig& c) { c.SpecType = "ngram-simple"; c.SpecNgramModNMin = 48; c.SpecNgramSimpleSizeN = 12; },
       [](const Args& a) {
         EXPECT_FALSE(contains(a, "--spec-ngram-mod-n-min"));
         EXPECT_EQ(value_of(a, "--spec-ngram-simple-size-n"), "12");
       }},
      {"type names are compared exactly",
       [](ServerConfig& c) { c.SpecType = "NGRAM-MOD"; c.SpecNgramModNMin = 48; },
       [](const Args& a) { EXPECT_FALSE(contains(a, "--spec-ngram-mod-n-min")); }},
      {"a draft model goes with the draft types",
       [](ServerConfig& c) { c.SpecType = "draft-eagle3"; c.SpecDraftModel = "d.gguf"; },
       [](const Args& a) { EXPECT_EQ(value_of(a, "--spec-draft-model"), "d.gguf"); }},
      {"lookup caches go with ngram-cache",
       [](ServerConfig& c) { c.SpecType = "ngram-cache"; c.LookupCacheStatic = "s.bin"; c.SpecDraftModel = "d.gguf"; },
       [](const Args& a) {
         EXPECT_EQ(value_of(a, "--lookup-cache-static"), "s.bin");
         EXPECT_FALSE(contains(a, "--spec-draft-model"));
       }},
      {"the preset file turns autoload off",
       [](ServerConfig& c) { c.ModelsPreset = "/opt/quenlo/router-preset.ini"; },
       [](const Args& a) {
         auto preset = std::ranges::find(a, "--models-preset");
         // The assertion has to come before the dereferences below, as a missing flag gives the
         // end iterator. It leaves just this lambda, and the loop goes on with the next case.
         ASSERT_NE(preset, a.end());
         EXPECT_EQ(*(preset + 1), "/opt/quenlo/router-preset.ini");
         EXPECT_EQ(*(preset + 2), "--no-models-autoload");
       }},
      {"slot saving needs both the switch and a path",
       [](ServerConfig& c) { c.SlotSavePath = "/tmp/slots"; },
       [](const Args& a) { EXPECT_FALSE(contains(a, "--slot-save-path")); }},
      {"RPC workers go in one comma-separated value",
       [](ServerConfig& c) { c.RPCServers = {"192.168.1.20:50052", "gpu-box:50053"}; },
       [](const Args& a) { EXPECT_EQ(value_of(a, "--rpc"), "192.168.1.20:50052,gpu-box:50053"); }},
      {"switches that are off by default",
       [](ServerConfig& c) { c.Mmap = false; c.KVOffload = false; c.PrefillAssistant = false; c.SimpleIO = true; },
       [](const Args& a) {
         EXPECT_TRUE(contains(a, "--no-mmap"));
         EXPECT_TRUE(contains(a, "--no-kv-offload"));
         EXPECT_TRUE(contains(a, "--no-prefill-assistant"));
         EXPECT_TRUE(contains(a, "--simple-io"));  // kept as asked; the start failure explains it
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh record, so settings from one cannot leak into the next.
    ServerConfig config = record_for();
    c.change(config);
    c.check(BuildServerArgs(config, false));
  }
}

TEST(ServerArgs, FallbackDropsExactlyTheSevenSpeculativeArguments) {
  // All ten speculative settings get a value that puts them on the full command line. Seven belong
  // to the fallback's list; the three ngram-mod numbers do not and must survive it.
  ServerConfig config = record_for();
  config.SpecType = "ngram-mod";
  config.SpecDraftNMax = 3;
  config.SpecDraftNMin = 1;
  config.CacheTypeKDraft = "q8_0";
  config.CacheTypeVDraft = "q8_0";
  config.SpecDraftNgl = 99;
  config.SpecDraftDevice = "CUDA0";
  config.SpecNgramModNMin = 48;
  config.SpecNgramModNMax = 64;
  config.SpecNgramModNMatch = 24;

  const Args full = BuildServerArgs(config, false);
  Args expected;
  for (size_t i = 0; i < full.size(); ++i) {
    // The expected list is the full one with each listed flag and its value cut out, which keeps
    // the order of everything else. Skipping two elements relies on every listed flag being
    // followed by a value.
    if (std::ranges::find(kSpeculativeFlags, full[i]) != std::end(kSpeculativeFlags)) {
      ++i;  // and its value
      continue;
    }
    expected.push_back(full[i]);
  }
  // Seven flags with their values make 14 elements. Without this check, a flag missing from the
  // full command line would go unnoticed, since there would be nothing to drop.
  ASSERT_EQ(full.size(), expected.size() + 14);
  EXPECT_THAT(BuildServerArgs(config, true), ElementsAreArray(expected));
  EXPECT_EQ(value_of(expected, "--spec-ngram-mod-n-min"), "48");
  EXPECT_EQ(value_of(expected, "--spec-ngram-mod-n-match"), "24");
}

TEST(ServerEnvironment, EngineFolderFirstAndExactlyOnePath) {
  ServerConfig config = record_for();
  // The base holds two spellings of the path variable. The exact PATH supplies the value and the
  // other is removed, so the engine sees one. The inherited LLAMA_API_KEY disappears because the
  // configuration has no key; otherwise the engine would demand one the program does not know
  // about.
  const Args base = {"HOME=/home/u", "Path=/windows/style", "PATH=/usr/bin:/bin",
                     "LD_LIBRARY_PATH=/usr/local/lib", "LLAMA_API_KEY=inherited"};
  const Args env = BuildServerEnvironment(config, base);
  EXPECT_THAT(env, ElementsAreArray(Args{"HOME=/home/u", "PATH=/opt/quenlo/runtime:/usr/bin:/bin",
                                         "LD_LIBRARY_PATH=/opt/quenlo/runtime:/usr/local/lib"}));

  config.APIKey = "secret";
  // With no exact PATH, the lowercase variable supplies the value and is renamed. The base has no
  // LD_LIBRARY_PATH, so the result is the engine folder without a trailing colon; the loader would
  // read an empty entry as the current directory.
  const Args keyed = BuildServerEnvironment(config, {"path=/only/lower"});
  EXPECT_THAT(keyed, ElementsAreArray(Args{"PATH=/opt/quenlo/runtime:/only/lower",
                                           "LD_LIBRARY_PATH=/opt/quenlo/runtime", "LLAMA_API_KEY=secret"}));
  // The working directory is the folder of the server executable, the same one placed first in
  // both search paths.
  EXPECT_EQ(ServerWorkingDir(config), "/opt/quenlo/runtime");
}

}  // namespace
}  // namespace quenlo::engine
