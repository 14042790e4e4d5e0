// A stored history for benchmarks: conversations with their messages written straight into the
// application folder's database, encrypted with its data key, before the program starts.
#pragma once

#include <filesystem>

namespace quenlo::bench {

// `conversations` conversations of `messagesEach` messages, questions and answers in turn.
void fillDatabase(const std::filesystem::path& appDir, int conversations, int messagesEach);

}  // namespace quenlo::bench
