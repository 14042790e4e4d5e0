// What the engine's output says about a failed load: the lines that explain it and the
// out-of-memory explanation, as the user reads them.
#include "app/engine_output_hints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenlo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Four lines of this output name a failure. The oldest, "error: first", is dropped, and the other
// three keep their order and lose their outer spaces.
TEST(EngineOutputHints, KeepTheLastThreeLinesThatNameAFailure) {
  const std::string output =
      "load_tensors: loading model\n"
      "  error: first\n"
      "llama_model_load: failed to open file\n"
      "everything fine here\n"
      "CUDA error: out of memory\n"
      "  unsupported model architecture  \n";
  EXPECT_EQ(EngineErrorHint(output),
            "llama_model_load: failed to open file\nCUDA error: out of memory\nunsupported model architecture");
  EXPECT_EQ(EngineErrorHint("all good\nloaded\n"), "");
}

// The cudaMalloc failure counts as graphics memory, `std::bad_alloc` and a failed mmap as system
// memory. The invalid magic is a load error too, but has nothing to do with memory and gives no
// text.
TEST(EngineOutputHints, TellGraphicsFromSystemMemory) {
  const struct {
    std::string output;
    std::string starts;
  } cases[] = {
      {"ggml_backend_cuda_buffer_type_alloc_buffer: allocating 9000 MiB on device 0: cudaMalloc failed: "
       "out of memory\n",
       "显存不足"},
      {"llama_model_load: error loading model: std::bad_alloc\n", "内存不足"},
      {"mmap failed: Cannot allocate memory\n", "内存不足"},
      {"llama_model_load: error loading model: invalid magic\n", ""},
  };
  for (const auto& c : cases) {
    const std::string text = OutOfMemoryText(c.output);
    // An empty `starts` means that no text is expected. It needs its own comparison because every
    // string starts with the empty one.
    if (c.starts.empty()) {
      EXPECT_EQ(text, "") << c.output;
    } else {
      EXPECT_THAT(text, StartsWith(c.starts)) << c.output;
      EXPECT_THAT(text, HasSubstr("详细信息: ")) << "the engine's own lines follow";
    }
  }
}

// An empty hint must not leave a blank line or a bare label behind the text.
TEST(EngineOutputHints, AHintFollowsTheTextOnlyWhenThereIsOne) {
  EXPECT_EQ(WithHint("模型加载失败", ""), "模型加载失败");
  EXPECT_EQ(WithHint("模型加载失败", "error: x"), "模型加载失败\n\n详细信息: error: x");
}

}  // namespace
}  // namespace quenlo::app
