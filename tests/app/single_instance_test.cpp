// One running copy per application folder: a second start finds the first and asks it to show
// its window; a client that connects and says nothing blocks neither later starts nor the end.
#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlo::app {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `done`.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A client of the running copy's socket that connects and then sends nothing, as anyone on the
// machine could; found through the abstract name /proc/net/unix lists.
int silentClientOf(const std::string& socketName) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(socketName.begin(), socketName.end(), address.sun_path + 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  return fd;
}

// The running copy's socket: the listening abstract name of this user that starts "quenlo-".
std::string listenedName() {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    const auto at = line.find(" @quenlo-" + std::to_string(::getuid()) + "-");
    if (at != std::string::npos) return line.substr(at + 2);
  }
  return "";
}

TEST(SingleInstance, ASecondStartShowsTheFirstEvenPastASilentClient) {
  quenlo::testing::TempDir dir;
  auto first = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(first && *first);
  std::atomic<int> shown = 0;
  ASSERT_TRUE((*first)->listen([&] { ++shown; }));

  auto second = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr) << "the lock is taken";

  const std::string name = listenedName();
  ASSERT_FALSE(name.empty());
  const int silent = silentClientOf(name);
  ASSERT_TRUE(SingleInstance::activateExisting(dir.path()));
  EXPECT_TRUE(within(5s, [&] { return shown == 1; })) << "the silent client held the socket";

  // The end does not wait for a client that still says nothing.
  const int stillSilent = silentClientOf(name);
  const auto stopping = std::chrono::steady_clock::now();
  first->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  ::close(silent);
  ::close(stillSilent);

  // With the copy gone, the next start holds the lock.
  auto next = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(next);
  EXPECT_NE(*next, nullptr);
}

}  // namespace
}  // namespace quenlo::app
