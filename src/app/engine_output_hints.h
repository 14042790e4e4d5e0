// What the engine's own output says about a failed load, for the text the user reads: the last
// lines that look like errors, and whether the GPU or the system ran out of memory.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::app {

// The last three lines of `output` that name an error, a failure or memory, joined by "\n".
std::string EngineErrorHint(std::string_view output);

// The explanation of an out-of-memory failure when `output` shows one, else empty.
std::string OutOfMemoryText(std::string_view output);

// `text` followed by the engine's hint, when there is one.
std::string WithHint(std::string text, const std::string& hint);

}  // namespace quenlo::app
