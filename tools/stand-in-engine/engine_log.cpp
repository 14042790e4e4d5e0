#include "engine_log.h"

#include <cstdio>
#include <mutex>

namespace stand_in {

void write_log_line(std::string_view line) {
  // One lock so that lines written by concurrent requests never interleave mid-line.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace stand_in
