// One running copy per application folder. The first start holds an advisory lock on a file in
// the data folder and listens on a local socket; a second start finds the lock taken, asks the
// first over the socket to show its window, and ends. The lock dies with its process, so a
// crashed run never blocks the next one. The socket takes requests of the same user only, and
// a client that connects and sends nothing is dropped after a moment (kInstanceRequestTimeout),
// so it can neither block the requests after it nor the program's end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace quenlo::app {

class SingleInstance {
 public:
  // The lock when this is the only running copy; nullptr when another copy holds it.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& appDir);
  // Asks the running copy to show its window; false when it could not be reached.
  static bool activateExisting(const std::filesystem::path& appDir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Calls `onShow` whenever a later start of the same user asks; runs until destruction.
  Status listen(std::function<void()> onShow);

 private:
  SingleInstance(int lockFd, std::string socketName) : lockFd_(lockFd), socketName_(std::move(socketName)) {}
  void serve(std::function<void()> onShow);

  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends serve()
  std::string socketName_;
  std::thread thread_;
};

}  // namespace quenlo::app
