// The program's token estimate against the real engine's tokenizer: English, Chinese and mixed
// texts of the kinds that reach a request (prose, a technical note, a reference block with its
// framing, a question) stay within a quarter of what the engine counts.
#include <gmock/gmock.h>

#include <cmath>

#include "chat/token_estimate.h"
#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

using RealEngineEstimateTest = RealEngineTest;

// The program itself is never started here: the estimate is called in the test's own process, and
// a bare engine serves only as the reference tokenizer.
TEST_F(RealEngineEstimateTest, TextsAreEstimatedWithinAQuarterOfTheEnginesCount) {
  const int port = quenlo::testing::free_loopback_port();
  // The engine gets the same port the client below connects to, and TinyChat-A's file, so its
  // vocabulary sets every count the estimate is held to.
  TestProcess engine({quenlo::testing::real_engine_path().string(), "--host", "127.0.0.1", "--port",
                      std::to_string(port), "-m", (quenlo::testing::tiny_models_folder() / kTinyChatA.file).string(),
                      "-c", "2048", "--threads", "1"},
                     folder.path() / "engine.log");
  ASSERT_TRUE(engine.started());
  httplib::Client tokenizer("127.0.0.1", port);
  tokenizer.set_read_timeout(std::chrono::seconds(30));
  // Posts the bare text, with no chat template around it, so the count covers the text's own
  // tokens. Returns -1 when no attempt succeeds.
  const auto engineCount = [&](const std::string& text) -> int64_t {
    // 600 attempts with 100 ms between them give the engine about a minute, more if requests
    // themselves are slow.
    for (int attempt = 0; attempt < 600; ++attempt) {  // the model loads after the port opens
      auto answer = tokenizer.Post("/tokenize", Json{{"content", text}}.dump(), "application/json");
      // The result is empty when the connection failed, so it is tested before its status is read.
      if (answer && answer->status == 200) return static_cast<int64_t>(Json::parse(answer->body)["tokens"].size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  };

  const std::pair<const char*, std::string> texts[] = {
      {"English prose",
       "Quenlo keeps every conversation in an encrypted SQLite database next to the program. The data key lives in a "
       "file of its own, readable only by the user who started the program, and every text is sealed before it is "
       "written. Backups therefore need both files: the database and the key."},
      {"English with figures",
       "In 2024 the company reported revenue of $4.2 billion, up 12% from the year before; operating margin rose to "
       "18.5%."},
      {"technical note",
       "To build the engine, run cmake -S llama.cpp -B build -DGGML_NATIVE=ON, then cmake --build build --target "
       "llama-server -j 8. On a machine with an NVIDIA card add -DGGML_CUDA=ON; the build then takes 20 to 40 minutes."},
      {"Chinese prose",
       "知识库会把上传的文档切分成大约五百个字符的片段，并为每个片段计算向量。提问时，程序同时用向量相似度和关键词检索"
       "找出最相关的片段，再把它们作为参考资料交给模型。"},
      {"Chinese conversation", "今天天气很好，我们去公园散步吧。明天可能会下雨，记得带伞。"},
      {"mixed", "本周的 sprint review 定在周四下午三点，请大家提前准备 demo。Backend 团队需要演示新的 API gateway。"},
      {"mixed question", "请总结 the quarterly report 中的 revenue growth 部分。"},
      {"reference block",
       "以下是知识库中与问题相关的参考资料：\n[1] 来源: notes.txt\nThe meeting is on Tuesday at 10 am in room 4B. Bring "
       "the budget draft and the list of open questions.\n"},
  };
  for (const auto& [label, text] : texts) {
    // The first text waits out the model's loading; a count of -1 or 0 ends the test here, before
    // it could serve as a yardstick.
    const int64_t counted = engineCount(text);
    ASSERT_GT(counted, 0) << label;
    const int64_t estimated = chat::estimateTextTokens(text);
    // The margin scales with the engine's count and applies both ways: for 40 counted tokens,
    // estimates from 30 to 50 pass. A miss is reported and the remaining texts are still compared.
    EXPECT_LE(std::abs(static_cast<double>(estimated - counted)), 0.25 * static_cast<double>(counted))
        << label << ": estimated " << estimated << ", the engine counts " << counted;
  }
}

}  // namespace
}  // namespace quenlo::app::testing
