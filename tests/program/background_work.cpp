/*
 * Two threads call the program in loops, one sending chat messages and the other uploading about
 * 64 KiB of text under a new name each time, until the destructor sets the shared stop flag.
 */
#include "background_work.h"

#include <chrono>
#include <string>

#include "support/base64.h"

namespace quenlo::app::testing {

BackgroundWork::BackgroundWork(const Program& program) : program_(program) {
  threads_.emplace_back([this] {
    while (!stop_) {
      program_.call("SendMessage", {{{"conversation_id", ""}, {"content", "tell me about rivers"}, {"search_mode", "off"}}});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  threads_.emplace_back([this] {
    std::string text;
    while (text.size() < 64 * 1024) text += "Rivers run from the mountains to the sea, and the weather changes with the seasons.\n";
    const std::string encoded = quenlo::testing::base64(text);
    for (int n = 0; !stop_; ++n) {
      program_.call("UploadDocument", {"default", "load-" + std::to_string(n) + ".txt", encoded, "text/plain"});
    }
  });
}

BackgroundWork::~BackgroundWork() {
  stop_ = true;
  // The flag is read between calls, so each join waits for the call in progress to finish.
  for (auto& thread : threads_) thread.join();
}

}  // namespace quenlo::app::testing
