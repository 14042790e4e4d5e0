// The engine's streamed answer: the body split into lines by SSELineReader (fed in pieces of a
// size the input chooses, as the network hands them over), each "data: " payload decoded into
// an SSEChunk the way Client::StreamChat does, and the chunks assembled by StreamAccumulator.
// Whatever the engine sends, the text shown and stored must be valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/stream_accumulator.h"
#include "common/utf8.h"
#include "fuzz/fuzz_support.h"
#include "llm/sse_lines.h"
#include "llm/wire_types.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlo::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quenlo::fuzz::InputReader input(data, size);
  const std::size_t piece_size = 1 + input.byte();
  // A low line ceiling so the over-long-line path is reached with small inputs.
  const std::size_t max_line = 64 + input.byte() * 16;

  quenlo::chat::StreamAccumulator answer("fuzz", [](const std::string&, quenlo::chat::Json) {});
  quenlo::llm::SSELineReader lines(
      [&](std::string_view payload) {
        if (payload == "[DONE]") return false;
        quenlo::llm::SSEChunk chunk;
        try {
          nlohmann::ordered_json::parse(payload).get_to(chunk);
        } catch (const nlohmann::json::exception&) {
          return true;  // the client skips an undecodable chunk
        }
        return answer.onChunk(chunk).has_value();
      },
      max_line);

  std::string_view body = input.rest();
  bool reading = true;
  while (reading && !body.empty()) {
    const std::size_t n = std::min(piece_size, body.size());
    reading = lines.feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  if (reading && !lines.error()) lines.finish();

  if (!quenlo::utf8::is_valid(answer.answerText) || !quenlo::utf8::is_valid(answer.reasoningText)) {
    quenlo::fuzz::propertyBroken("streamed text is not valid UTF-8");
  }
  (void)answer.toolCalls();
  return 0;
}
