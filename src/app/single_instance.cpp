/*
 * Uses a non-blocking flock to decide which start is first, and an abstract Unix socket to carry a
 * request from a later start to it. acquire() takes the lock, listen() then binds the socket and
 * starts a thread in serve(), and activateExisting() is the client side, which derives the same
 * socket name from the folder. The destructor wakes that thread through an eventfd and joins it
 * before closing the descriptors it polls.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/instance_request.h"
#include "common/log.h"

namespace quenlo::app {
namespace {

// An abstract socket (no file, so no stale file after a crash and no path length limit), named
// per user and application folder.
std::string socketNameFor(const std::filesystem::path& appDir) {
  // weakly_canonical gives different spellings of one folder the same name, so both sides meet at
  // one socket. The hash keeps the name short however long the path is.
  return fmt::format("quenlo-{}-{:016x}", ::getuid(), std::hash<std::string>{}(std::filesystem::weakly_canonical(appDir).string()));
}

sockaddr_un addressOf(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof(address.sun_path) - 2));
  // In the abstract namespace every byte within the length belongs to the name, so only the used
  // bytes are counted; with the whole struct, the trailing zeros would become part of it. For user
  // 1000 the name has 28 characters, so the length is the offset of sun_path plus 29.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof(address.sun_path) - 2));
  return address;
}

// Only a process of the same user may ask: anyone else could otherwise pop the window up.
bool sameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& appDir) {
  std::error_code ec;
  std::filesystem::create_directories(appDir / "data", ec);
  auto lockPath = appDir / "data" / "quenlo.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failf("open instance lock {}: {}", lockPath.string(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close() may change errno, so it is saved first.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    return failf("lock {}: {}", lockPath.string(), std::strerror(error));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, socketNameFor(appDir)));
}

bool SingleInstance::activateExisting(const std::filesystem::path& appDir) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t length = 0;
  auto address = addressOf(socketNameFor(appDir), length);
  // connect() fails when nobody listens under the name, for instance while the first copy holds
  // the lock but has not reached listen() yet.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::write(fd, kShowRequest.data(), kShowRequest.size()) == static_cast<ssize_t>(kShowRequest.size());
  ::close(fd);
  return sent;
}

Status SingleInstance::listen(std::function<void()> onShow) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return failf("instance socket: {}", std::strerror(errno));
  socklen_t length = 0;
  auto address = addressOf(socketName_, length);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 4) != 0) {
    return failf("instance socket bind: {}", std::strerror(errno));
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return failf("instance eventfd: {}", std::strerror(errno));
  thread_ = std::thread([this, onShow = std::move(onShow)] { serve(onShow); });
  return {};
}

void SingleInstance::serve(std::function<void()> onShow) {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is looked at before the socket, so pending clients cannot delay the end.
    if (fds[1].revents != 0) return;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The peer is known before anything is read: another user's client gets no further.
    if (!sameUser(client)) {
      ::close(client);
      log::warn("[instance] refused a request from another user");
      continue;
    }
    const std::string request = readInstanceRequest(client, wakeFd_, kInstanceRequestTimeout);
    ::close(client);
    if (request == kShowRequest) {
      log::info("[instance] another start asked to show the window");
      onShow();
    }
  }
}

SingleInstance::~SingleInstance() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof(one));
  }
  // The thread is joinable only if listen() got through all its steps, since starting it is the
  // last one.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFd_, lockFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace quenlo::app
