#include "engine/rpc_workers.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace quenlo::engine {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
};

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535;
}

// "host:port" or "[v6 address]:port"; an IPv6 address without brackets is ambiguous.
std::optional<HostPort> split_address(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || !is_port(address.substr(colon + 1))) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.empty() || host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Outcome { connected, refused, timedOut, failed };

struct Attempt {
  Outcome outcome;
  int error = 0;  // errno of a failed attempt
};

Attempt failed_with(int error) { return {error == ECONNREFUSED ? Outcome::refused : Outcome::failed, error}; }

// Waits until the non-blocking connect on `fd` ends or the deadline passes.
Attempt finish_connect(int fd, Clock::time_point deadline) {
  pollfd watched{.fd = fd, .events = POLLOUT, .revents = 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {Outcome::timedOut};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed_with(errno);
    if (ready == 0) return {Outcome::timedOut};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return failed_with(errno);
    return error == 0 ? Attempt{Outcome::connected} : failed_with(error);
  }
}

Attempt connect_before(const addrinfo& target, Clock::time_point deadline) {
  Socket socket(::socket(target.ai_family, target.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, target.ai_protocol));
  if (socket.fd() < 0) return failed_with(errno);
  if (::connect(socket.fd(), target.ai_addr, target.ai_addrlen) == 0) return {Outcome::connected};
  if (errno != EINPROGRESS) return failed_with(errno);
  return finish_connect(socket.fd(), deadline);
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  return fmt::format("{:g} 秒", static_cast<double>(timeout.count()) / 1000.0);
}

std::string failure_text(std::string_view address, const Attempt& attempt, std::chrono::milliseconds timeout) {
  switch (attempt.outcome) {
    case Outcome::refused: return fmt::format("RPC 工作节点 {}：连接被拒绝", address);
    case Outcome::timedOut: return fmt::format("RPC 工作节点 {}：连接超时（{}）", address, seconds_text(timeout));
    default:
      return fmt::format("RPC 工作节点 {}：无法连接（{}）", address, std::system_category().message(attempt.error));
  }
}

// The router's prefix of the lines of a model's instance: "[<instance port>] ".
std::string_view without_instance_prefix(std::string_view line) {
  if (!line.starts_with('[')) return line;
  const size_t close = line.find("] ");
  if (close == std::string_view::npos || close == 1) return line;
  const std::string_view port = line.substr(1, close - 1);
  return port.find_first_not_of("0123456789") == std::string_view::npos ? line.substr(close + 2) : line;
}

// The engine's time stamp, "0.00.009.687 ", when the line starts with one.
std::string_view without_timestamp(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return line;
  const std::string_view stamp = line.substr(0, blank);
  const bool is_stamp = stamp.find_first_not_of("0123456789.") == std::string_view::npos;
  return is_stamp ? line.substr(blank + 1) : line;
}

}  // namespace

std::optional<std::string_view> UnreachableWorkerIn(std::string_view line) {
  constexpr std::string_view kConnectFailure = "E Failed to connect to ";
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = without_timestamp(without_instance_prefix(line));
  if (!line.starts_with(kConnectFailure)) return std::nullopt;
  return line.substr(kConnectFailure.size());
}


WorkerProbe ProbeWorker(std::string_view address, std::chrono::milliseconds timeout) {
  WorkerProbe probe{.address = std::string(address)};
  const auto parts = split_address(address);
  if (!parts) {
    probe.error = fmt::format("RPC 工作节点地址无效：{}（格式应为 主机:端口）", address);
    return probe;
  }
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found); error != 0) {
    probe.error = fmt::format("RPC 工作节点 {}：无法解析主机 {}（{}）", address, parts->host, ::gai_strerror(error));
    return probe;
  }
  Attempt last{Outcome::timedOut};
  // A name may stand for several addresses (localhost: ::1 and 127.0.0.1); any one will do.
  for (const addrinfo* target = found; target != nullptr && Clock::now() < deadline; target = target->ai_next) {
    last = connect_before(*target, deadline);
    if (last.outcome == Outcome::connected) break;
  }
  ::freeaddrinfo(found);
  probe.reachable = last.outcome == Outcome::connected;
  if (!probe.reachable) probe.error = failure_text(address, last, timeout);
  return probe;
}

std::vector<WorkerProbe> ProbeWorkers(const std::vector<std::string>& addresses, std::chrono::milliseconds timeout) {
  std::vector<std::future<WorkerProbe>> pending;
  pending.reserve(addresses.size());
  for (const auto& address : addresses) {
    pending.push_back(std::async(std::launch::async, [&address, timeout] { return ProbeWorker(address, timeout); }));
  }
  std::vector<WorkerProbe> probes;
  probes.reserve(pending.size());
  for (auto& probe : pending) probes.push_back(probe.get());
  return probes;
}

// What the engine prints about an unreachable worker (llama.cpp's router and each model's
// instance, default verbosity; the instance's lines carry the router's "[<port>] " prefix):
//   0.00.009.687 E Failed to connect to 127.0.0.1:50162          (router start, nothing listens)
//   [40279] 0.00.032.945 E Failed to connect to 127.0.0.1:50162  (a load, the worker gone since)
//   0.00.020.833 E Cannot resolve host 'nosuchhost.invalid'      (then "Failed to connect to
//                                                                  nosuchhost.invalid:50162")
//   0.00.009.030 E Failed to parse endpoint: [::1]:50162         (then "Failed to connect to [::1]:50162")
// The router and a loading instance go on without such a worker. A worker that dies under a
// running model ends the instance with "ggml-rpc.cpp:509: Remote RPC server crashed or returned
// malformed response" and "E send failed (bytes_sent=0, size_to_send=8)", naming no worker; one
// that dies in the middle of a load may end it without a line at all.
std::vector<std::string> WorkersBlamedIn(std::string_view engineOutput, const std::vector<std::string>& workers) {
  std::set<std::string_view> unreachable;
  size_t start = 0;
  while (start < engineOutput.size()) {
    size_t end = engineOutput.find('\n', start);
    if (end == std::string_view::npos) end = engineOutput.size();
    if (auto worker = UnreachableWorkerIn(engineOutput.substr(start, end - start))) unreachable.insert(*worker);
    start = end + 1;
  }
  std::vector<std::string> blamed;
  for (const auto& worker : workers) {
    if (unreachable.contains(worker) && std::ranges::find(blamed, worker) == blamed.end()) blamed.push_back(worker);
  }
  return blamed;
}

void to_json(nlohmann::ordered_json& j, const WorkerProbe& probe) {
  j = {{"address", probe.address}, {"reachable", probe.reachable}, {"error", probe.error}};
}

}  // namespace quenlo::engine
