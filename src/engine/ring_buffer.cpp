/*
 * Splits written text into lines, keeps the newest up to a limit, and passes on what arrived.
 * Write records under the mutex and calls out only after releasing it, while the other methods
 * hold the mutex throughout.
 */
#include "engine/ring_buffer.h"

#include <vector>

namespace quenlo::engine {

Result<std::size_t> RingBuffer::Write(std::string_view bytes) {
  std::vector<std::string> added;
  ChangeCallback onChange;
  Writer writer;
  {
    MutexLock lock(mutex_);
    std::string_view rest = bytes;
    while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (piece.empty()) continue;
      lines_.emplace_back(piece);
      while (lines_.size() > max_) lines_.pop_front();
      if (on_change_) added.emplace_back(piece);
    }
    // Copied under the lock, so replacing either one from another thread does not disturb this
    // write, which finishes with the old ones. `added` is filled during the same hold and only
    // when a callback is set, so the loop below never calls an empty function.
    onChange = on_change_;
    writer = writer_;
  }
  // The callback and the pass-through writer may block (a full pipe, a slow page): the lines
  // stay readable meanwhile.
  for (const auto& line : added) onChange(line);
  if (writer) return writer(bytes);
  return bytes.size();
}

std::string RingBuffer::String() const {
  MutexLock lock(mutex_);
  std::string text;
  for (const auto& line : lines_) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

void RingBuffer::SetOnChange(ChangeCallback callback) {
  MutexLock lock(mutex_);
  on_change_ = std::move(callback);
}

RingBuffer& RingBuffer::TeeWriter(Writer writer) {
  MutexLock lock(mutex_);
  writer_ = std::move(writer);
  return *this;
}

}  // namespace quenlo::engine
