// The last lines the engine wrote. The supervisor feeds the child's standard output and error
// into it; error messages quote it (a crash, a start that never became ready), the model switch
// scans it for hints, and the change callback forwards each new line to the user interface.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace quenlo::engine {

// How many engine output lines are kept.
inline constexpr std::size_t kEngineOutputLines = 500;

class RingBuffer {
 public:
  // Receives the written bytes unchanged after they were recorded.
  using Writer = std::function<Result<std::size_t>(std::string_view bytes)>;
  // Called with each new line, after the lines are recorded and outside the buffer's lock: it may
  // read the buffer.
  using ChangeCallback = std::function<void(const std::string& line)>;

  explicit RingBuffer(std::size_t max = kEngineOutputLines) : max_(max) {}

  // Records the lines of `bytes`: trailing line feeds are dropped, the rest is split at line
  // feeds, and empty pieces are skipped (carriage returns stay part of their line). Each call
  // is split on its own, so a line written in two calls becomes two lines. Then passes the
  // bytes on to the pass-through writer and gives its result, or reports them all written.
  // One thread writes (the engine's output reader), so the callback sees the lines in order.
  Result<std::size_t> Write(std::string_view bytes);

  // The kept lines joined with "\n".
  std::string String() const;

  void SetOnChange(ChangeCallback callback);
  // Sets the pass-through writer; gives this same buffer.
  RingBuffer& TeeWriter(Writer writer);

 private:
  mutable Mutex mutex_;
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  const std::size_t max_;
  Writer writer_ GUARDED_BY(mutex_);
  ChangeCallback on_change_ GUARDED_BY(mutex_);
};

}  // namespace quenlo::engine
