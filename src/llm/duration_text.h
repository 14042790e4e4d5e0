// Durations in the form the engine supervisor's messages print them ("2s", "1m0s", "500ms",
// "1.5s"), so a message reads the same whatever unit the waits were configured in.
#pragma once

#include <chrono>
#include <string>

namespace quenlo::llm {

// Hours, minutes and seconds ("1h2m3.5s", "1m0s", "2s"); below one second the largest unit
// that keeps an integer part ("500ms", "1.5µs", "20ns"); "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace quenlo::llm
