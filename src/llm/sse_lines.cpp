/*
 * Cuts arriving pieces at line breaks and hands data payloads to a callback. An unfinished line
 * waits in pending_ until a later feed() or finish() completes it. Once stopped_ is set, by the
 * callback or by an overlong line, nothing more is delivered.
 */
#include "llm/sse_lines.h"

#include <fmt/format.h>

namespace quenlo::llm {

SSELineReader::SSELineReader(std::function<bool(std::string_view)> on_payload, size_t max_line)
    : on_payload_(std::move(on_payload)), max_line_(max_line) {
  pending_.reserve(std::min(max_line, kSSEInitialBuffer));
}

bool SSELineReader::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data: ";
  if (!line.starts_with(kData)) return true;
  if (!on_payload_(line.substr(kData.size()))) {
    stopped_ = true;
    return false;
  }
  return true;
}

bool SSELineReader::feed(std::string_view piece) {
  if (stopped_) return false;
  while (!piece.empty()) {
    auto newline = piece.find('\n');
    size_t line_part = newline == std::string_view::npos ? piece.size() : newline;
    // Checked before anything is appended, so pending_ stays within the ceiling. With a ceiling of
    // 10 and 8 bytes held, 2 more pass and 3 fail.
    if (pending_.size() + line_part > max_line_) {
      error_ = Error(fmt::format("line longer than {} bytes", max_line_));
      stopped_ = true;
      return false;
    }
    if (newline == std::string_view::npos) {
      pending_.append(piece);
      return true;
    }
    bool go_on;
    // A line that lies whole in the piece is handled without a copy. Either way the payload is a
    // view into a buffer, valid only during the callback.
    if (pending_.empty()) {
      go_on = handle_line(piece.substr(0, newline));
    } else {
      pending_.append(piece.substr(0, newline));
      go_on = handle_line(pending_);
      pending_.clear();
    }
    if (!go_on) return false;
    piece.remove_prefix(newline + 1);
  }
  return true;
}

void SSELineReader::finish() {
  if (!stopped_ && !pending_.empty()) handle_line(pending_);
  pending_.clear();
}

}  // namespace quenlo::llm
