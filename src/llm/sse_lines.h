// Splits a server-sent-event body into lines as pieces arrive, and picks out the "data: "
// payloads. Lines end at "\n" (a "\r" before it is dropped); a line may grow to a ceiling,
// past which the stream is broken.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::llm {

inline constexpr size_t kSSEInitialBuffer = 1 << 20;    // 1 MiB: no regrowth for ordinary chunks
inline constexpr size_t kSSEMaxLine = 10 * (1 << 20);   // 10 MiB: one event line at most

class SSELineReader {
 public:
  // `on_payload` gets the text after "data: " of each data line; returning false stops.
  explicit SSELineReader(std::function<bool(std::string_view payload)> on_payload,
                         size_t max_line = kSSEMaxLine);

  // Feeds a piece of the body. False when reading must stop: a payload handler asked to, or
  // a line grew past the ceiling (then error() is set).
  bool feed(std::string_view piece);
  // The body ended: a last line without a line break still counts.
  void finish();
  const std::optional<Error>& error() const { return error_; }

 private:
  bool handle_line(std::string_view line);

  std::function<bool(std::string_view)> on_payload_;
  size_t max_line_;
  std::string pending_;
  std::optional<Error> error_;
  bool stopped_ = false;
};

}  // namespace quenlo::llm
