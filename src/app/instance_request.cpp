/*
 * Gathers a short request from a connected socket by polling it beside a wake descriptor until one
 * of the end conditions is met, then hands back whatever arrived, which may be empty or cut short.
 */
#include "app/instance_request.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quenlo::app {

std::string readInstanceRequest(int client, int wakeFd, std::chrono::milliseconds timeout) {
  constexpr size_t kLimit = 16;
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received.size() < kLimit && !received.ends_with('\n')) {
    // Measured against the fixed deadline on each pass, so a client that trickles bytes cannot
    // stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{client, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) break;
    char buffer[kLimit];
    // Asks only for the room left: with 5 bytes held, at most 11 more.
    const ssize_t got = ::recv(client, buffer, kLimit - received.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  return received;
}

}  // namespace quenlo::app
