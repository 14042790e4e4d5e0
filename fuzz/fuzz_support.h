// Helpers shared by the fuzz targets: reading structured values out of the fuzzer's bytes, and
// keeping the program's log quiet (a log line per input would dominate the run time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"

namespace quenlo::fuzz {

// Takes values from the front of the input; once it is used up every value is empty or zero,
// so a target never has to check for the end.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  bool flag() { return (byte() & 1) != 0; }
  std::int64_t integer() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return static_cast<std::int64_t>(value);
  }
  // Text up to the next NUL byte (which is consumed), or to the end of the input.
  std::string text() {
    std::size_t end = rest_.find('\0');
    std::string value(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return value;
  }
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Entries of the program's logger go nowhere.
inline void quietLogs() {
  struct DropSink : log::Sink {
    void write(const log::Entry&) override {}
  };
  log::add_sink(std::make_shared<DropSink>());
}

// A broken property of the code under test: abort so the fuzzer keeps the input.
[[noreturn]] inline void propertyBroken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace quenlo::fuzz
