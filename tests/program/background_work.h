// Work that keeps the program busy while a test or benchmark measures something else: an answer
// streaming again and again and documents uploading one after another, until destroyed.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "program_fixture.h"

namespace quenlo::app::testing {

class BackgroundWork {
 public:
  explicit BackgroundWork(const Program& program);
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

 private:
  const Program& program_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quenlo::app::testing
