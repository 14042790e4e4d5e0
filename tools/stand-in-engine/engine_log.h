// Log lines in the shape llama-server prints them ("srv  load_model: ..."), all on stderr like
// the real engine, so that supervisors reading the engine's output see familiar text.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace stand_in {

void write_log_line(std::string_view line);

template <typename... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace stand_in
