// The engine's command line: every flag the program passes is accepted and recorded as given;
// anything the real engine refuses makes the stand-in exit with status 1 and an error line.
#include "engine_test_support.h"

#include <gmock/gmock.h>

namespace quenlo::testing {
namespace {

using ::testing::HasSubstr;

// The program's full argument list (every row that can appear), in its own order.
const std::vector<std::string> kEveryProgramFlag = {
    "--jinja", "--fit", "on", "--no-models-autoload", "--models-max", "1", "--sleep-idle-seconds", "120",
    "--gpu-layers", "auto", "--flash-attn", "on", "--cache-type-k", "q4_0", "--cache-type-v", "q8_0", "--mlock",
    "-t", "4", "-b", "64", "-ub", "32", "-c", "8192", "--mmproj-auto", "--mmproj-offload", "--reasoning", "off",
    "--reasoning-budget", "512", "--reasoning-format", "deepseek", "--reasoning-budget-message", "stop now",
    "--kv-unified", "--cache-idle-slots", "--cache-ram", "2048", "--image-min-tokens", "64",
    "--image-max-tokens", "1024", "--fit-target", "512", "--fit-ctx", "4096", "--no-mmap", "--no-kv-offload",
    "--context-shift", "--min-p", "0.05", "--dry-multiplier", "0.80", "--dry-base", "1.75",
    "--dry-allowed-length", "2", "--device", "CUDA0", "--parallel", "2", "--timeout", "900",
    "--spec-type", "ngram-mod", "--spec-draft-n-max", "16", "--spec-draft-n-min", "2", "--spec-draft-type-k",
    "q8_0", "--spec-draft-type-v", "q8_0", "--spec-ngram-mod-n-min", "48", "--spec-ngram-mod-n-max", "64",
    "--spec-ngram-mod-n-match", "4", "--spec-ngram-simple-size-n", "3", "--spec-ngram-simple-size-m", "2",
    "--spec-ngram-simple-min-hits", "1", "--spec-ngram-map-k-size-n", "3", "--spec-ngram-map-k-size-m", "2",
    "--spec-ngram-map-k-min-hits", "1", "--spec-ngram-map-k4v-size-n", "3", "--spec-ngram-map-k4v-size-m", "2",
    "--spec-ngram-map-k4v-min-hits", "1", "--lookup-cache-static", "s.bin", "--lookup-cache-dynamic", "d.bin",
    "--spec-draft-model", "draft.gguf", "--embedding", "--pooling", "mean", "--swa-full", "--ctx-checkpoints", "8",
    "--checkpoint-min-step", "64", "--tools", "read_file", "--no-prefill-assistant", "--slot-prompt-similarity",
    "0.10", "--skip-chat-parsing", "--agent", "--lora", "a.gguf", "--lora", "b.gguf", "--lora-init-without-apply",
    "--spec-draft-ngl", "99", "--spec-draft-device", "CUDA1"};

// The whole list goes into one launch, and the record must give it back unchanged: same order,
// same spelling, repeated flags such as --lora kept as separate entries.
TEST(StandInCommandLine, AcceptsEveryProgramFlagAndRecordsTheLaunch) {
  StandInOptions options;
  options.flags = kEveryProgramFlag;
  options.env = {{"PATH", "/opt/engine/runtime:/usr/bin"}, {"LD_LIBRARY_PATH", "/opt/engine/lib"}};
  // Keeps a LLAMA_API_KEY set in the surrounding shell out of this launch, because the record is
  // expected to say that no key is set.
  options.unset_env = {"LLAMA_API_KEY"};
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);

  const auto records = engine->launch_records();
  // Fatal on purpose: front() below needs at least one record, and a second one would leave open
  // which launch is being checked.
  ASSERT_EQ(records.size(), 1u);
  const Json& record = records.front();
  const std::vector<std::string> argv = record["argv"];
  // The offset 5 depends on the fixture putting its own arguments first. With one more of them,
  // the extra entry would turn up at the front of passed; an argv shorter than 5 would make the
  // start iterator invalid.
  const std::vector<std::string> passed(argv.begin() + 5, argv.end());  // after the fixture's host and port
  EXPECT_EQ(passed, kEveryProgramFlag);
  EXPECT_EQ(record["PATH"], "/opt/engine/runtime:/usr/bin");
  EXPECT_EQ(record["LD_LIBRARY_PATH"], "/opt/engine/lib");
  // A launch that ended up with two entries here would fail even when the PATH value checked above
  // is right.
  EXPECT_EQ(record["path_variables"].size(), 1u);
  // Compares with the JSON value false, so a null or a 0 in this field does not pass either.
  EXPECT_EQ(record["llama_api_key_set"], false);
  EXPECT_FALSE(record["cwd"].get<std::string>().empty());
}

// A command line and a piece of the error text it must produce. The flags must not be empty, since
// PrintTo takes the first one as the name of the case.
struct RefusedLaunch {
  std::vector<std::string> flags;
  std::string error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusedLaunch& value, std::ostream* out) { *out << value.flags.front(); }

class StandInRefusedCommandLine : public ::testing::TestWithParam<RefusedLaunch> {};

TEST_P(StandInRefusedCommandLine, ExitsWithStatusOneAndSaysWhy) {
  StandInOptions options;
  options.flags = GetParam().flags;
  // The engine is expected to exit instead of serving, so the start must not wait for a health
  // answer that will not come.
  options.wait_until_healthy = false;
  auto engine = start_engine(options);
  // A refused command line still has to yield a process handle: the exit status, the output and
  // the launch record are all read through it.
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->wait_for_exit(std::chrono::seconds(10)), 1);
  // Read only after the exit, when the process can write nothing more, so the error line cannot be
  // missed by looking too early.
  EXPECT_THAT(engine->output(), HasSubstr(GetParam().error));
  EXPECT_EQ(engine->launch_records().size(), 1u) << "a refused start is still recorded";
}

// The rows differ in the reason for refusal: an unknown flag, a flag without its value, a value
// that is not a number, a value outside the accepted names and a missing directory. Some flags
// also appear in the accepted list with good values, so it is the value that decides: --parallel
// takes 2 but not two, --pooling takes mean but not max.
INSTANTIATE_TEST_SUITE_P(
    RealEngineRefusals, StandInRefusedCommandLine,
    ::testing::Values(RefusedLaunch{{"--simple-io"}, "error: invalid argument: --simple-io"},
                      RefusedLaunch{{"--no-such-flag", "1"}, "error: invalid argument: --no-such-flag"},
                      RefusedLaunch{{"--ctx-size"}, "expected value for argument"},
                      RefusedLaunch{{"--parallel", "two"}, "invalid value: two"},
                      RefusedLaunch{{"--pooling", "max"}, "invalid value: max"},
                      RefusedLaunch{{"--slot-save-path", "/nonexistent/slots"}, "is not a directory"}));

}  // namespace
}  // namespace quenlo::testing
