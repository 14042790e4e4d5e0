/*
 * Finds a port by binding a throwaway socket on loopback and closing it before the number is
 * returned. The preferred port gets the first try, and a port picked by the system is the
 * fallback.
 */
#include "engine/engine_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenlo::engine {
namespace {

// The port bound on 127.0.0.1 (0: any), or the errno of the failure.
Result<int> bindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname overwrites the address with the one really bound, which is how a request for port
  // 0 turns into a usable number.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Saved before close, which may change errno and so spoil the message below.
  const int error = errno;
  ::close(fd);
  if (!bound) return failf("bind 127.0.0.1:{}: {}", port, std::strerror(error));
  return static_cast<int>(ntohs(address.sin_port));
}

}  // namespace

Result<int> ChooseEnginePort(int preferred) {
  if (preferred > 0 && preferred < 65536) {
    if (auto bound = bindLoopback(preferred)) return bound;
  }
  return bindLoopback(0);
}

}  // namespace quenlo::engine
