// Checking RPC workers before a start, reading the engine's output for the ones it could not
// reach, and the engine's list of the workers' devices.
#include "engine/rpc_workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_version.h"
#include "support/processes.h"

namespace quenlo::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Workers = std::vector<std::string>;

// A loopback socket that listens and never accepts: all a worker is to a probe. With a backlog
// of 0 and one connection waiting, further connection requests go unanswered, as with a host
// whose firewall drops them.
class ListeningSocket {
 public:
  // Failures do not throw: they leave listening() false, and a test has to check that before using
  // the port. The zeroed storage is large enough for either address family and leaves the port at
  // 0, which asks the system to choose a free one.
  explicit ListeningSocket(int family = AF_INET, int backlog = 8) : fd_(::socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    }
    // The calls depend on each other, and && stops at the first that fails. getsockname comes last
    // because the port is assigned by bind; it overwrites the requested port 0 in the same
    // storage, from which port_ is then read.
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 ::listen(fd_, backlog) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  ~ListeningSocket() {
    if (waiting_ >= 0) ::close(waiting_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same descriptors, and both destructors would close them.
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  bool listening() const { return listening_; }
  int port() const { return port_; }
  // This is the IPv4 form whatever the family, so the IPv6 test builds its bracketed address from
  // port() itself.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Fills a backlog of 0 with one connection that is never accepted.
  bool fillBacklog() {
    // The system completes a connection to a listening socket without accept being called, so this
    // blocking connect succeeds and occupies the queue. The descriptor is kept in waiting_ until
    // destruction, since the place must remain taken while the probe runs.
    waiting_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    return ::connect(waiting_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

 private:
  int fd_;
  int waiting_ = -1;
  bool listening_ = false;
  int port_ = 0;
};

// The port was free when asked for and nothing here listens on it, so a connection is refused at
// once instead of timing out. That holds as long as no other process takes the port in between.
std::string closedPort() { return "127.0.0.1:" + std::to_string(quenlo::testing::free_loopback_port()); }

TEST(ProbeWorker, SaysWhyAWorkerCannotBeReached) {
  ListeningSocket worker;
  ListeningSocket silent(AF_INET, 0);
  ASSERT_TRUE(worker.listening() && silent.listening());
  ASSERT_TRUE(silent.fillBacklog());
  // The address is fetched once and reused, because another call may return a different port and
  // the expected message has to contain the very address that was probed.
  const std::string closed = closedPort();
  const std::string byName = "localhost:" + std::to_string(worker.port());
  const struct {
    std::string address;
    bool reachable;
    std::string error;  // the whole text
  } cases[] = {
      {worker.address(), true, ""},
      {byName, true, ""},
      {closed, false, "RPC 工作节点 " + closed + "：连接被拒绝"},
      {silent.address(), false, "RPC 工作节点 " + silent.address() + "：连接超时（0.3 秒）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Comparing the whole record also checks that the address comes back as given and that a
    // reachable worker has an empty error. The 300ms limit appears in the timeout message as 0.3
    // seconds.
    EXPECT_EQ(ProbeWorker(c.address, 300ms), (WorkerProbe{c.address, c.reachable, c.error}));
  }
  // Names under .invalid are reserved and do not resolve. The reason inside the bracket is left
  // out of the comparison, so the expected text ends at the opening bracket.
  const auto unknown = ProbeWorker("nosuchhost.invalid:50052", 300ms);
  EXPECT_FALSE(unknown.reachable);
  EXPECT_THAT(unknown.error, HasSubstr("RPC 工作节点 nosuchhost.invalid:50052：无法解析主机 nosuchhost.invalid（"));
}

TEST(ProbeWorker, AnIPv6AddressGoesInBrackets) {
  ListeningSocket worker(AF_INET6);
  if (!worker.listening()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string address = "[::1]:" + std::to_string(worker.port());
  EXPECT_EQ(ProbeWorker(address, 300ms), (WorkerProbe{address, true, ""}));
}

TEST(ProbeWorker, AnAddressThatIsNotHostAndPortIsNotTried) {
  // Each entry breaks one rule: a missing host or port, a port outside 1 to 65535 (0 and 65536), a
  // letter O among the digits, an IPv6 address without brackets, with empty or unclosed ones, or
  // two addresses in one string. The error must differ from the connection failures, which shows
  // the address was rejected for its form.
  for (const char* address : {"gpu-box", "gpu-box:", ":50052", "gpu-box:0", "gpu-box:65536", "gpu-box:50O52",
                              "::1:50052", "[::1]", "[]:50052", "[::1:50052", "gpu-box:50052,other:50052"}) {
    SCOPED_TRACE(address);
    const auto probe = ProbeWorker(address, 300ms);
    EXPECT_FALSE(probe.reachable);
    EXPECT_EQ(probe.error, std::string("RPC 工作节点地址无效：") + address + "（格式应为 主机:端口）");
  }
}

TEST(ProbeWorkers, ResultsComeInTheOrderGiven) {
  ListeningSocket first;
  ListeningSocket second;
  ASSERT_TRUE(first.listening() && second.listening());
  // Reachable and unreachable workers alternate, and the failures have different causes: a refused
  // connection and a malformed address. A result that was dropped or placed by completion time
  // would show up in the address or reachable checks below.
  const Workers addresses = {closedPort(), first.address(), "not an address", second.address()};
  const auto probes = ProbeWorkers(addresses, 300ms);
  ASSERT_EQ(probes.size(), addresses.size());
  for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i].address, addresses[i]);
  EXPECT_THAT(probes, ElementsAre(::testing::Field(&WorkerProbe::reachable, false),
                                  ::testing::Field(&WorkerProbe::reachable, true),
                                  ::testing::Field(&WorkerProbe::reachable, false),
                                  ::testing::Field(&WorkerProbe::reachable, true)));
  EXPECT_TRUE(ProbeWorkers({}, 300ms).empty());
}

// Lines the real engine printed (llama.cpp router mode, default verbosity), with workers
// 127.0.0.1:50161 and 127.0.0.1:50162 given on --rpc.
TEST(WorkersBlamedIn, TheEngineNamesTheWorkersItCouldNotConnectTo) {
  const Workers workers = {"127.0.0.1:50161", "127.0.0.1:50162"};
  const struct {
    const char* name;
    std::string output;
    Workers configured;
    Workers blamed;
  } cases[] = {
      {"the router at start, nothing listening on the second",
       "0.00.009.687 E Failed to connect to 127.0.0.1:50162\n"
       "0.00.010.050 I cmn  common_param: common_params_print_info: verbosity = 3 (adjust with the `-lv N` CLI arg)\n",
       workers, {"127.0.0.1:50162"}},
      {"a model's instance loading after the worker went away",
       "0.25.734.564 I srv          load: spawning server instance with name=TinyChat-A on port 40279\n"
       "0.05.867.713 I srv          load:   127.0.0.1:50161,127.0.0.1:50162\n"
       "[40279] 0.00.032.945 E Failed to connect to 127.0.0.1:50162\r\n"
       "[40279] 0.00.037.103 I srv    load_model: loading model '/opt/llm/TinyChat-A-F32.gguf'\n",
       workers, {"127.0.0.1:50162"}},
      {"both, each named once, in the configured order",
       "[56677] 0.00.344.627 E Failed to connect to 127.0.0.1:50162\n"
       "[56677] llama.cpp/src/ggml/src/ggml-backend.cpp:39: GGML_ASSERT(buft) failed\n"
       "0.00.009.687 E Failed to connect to 127.0.0.1:50162\n"
       "0.00.009.688 E Failed to connect to 127.0.0.1:50161",
       workers, workers},
      {"a name that does not resolve is printed as given",
       "0.00.020.833 E Cannot resolve host 'nosuchhost.invalid'\n"
       "0.00.020.857 E Failed to connect to nosuchhost.invalid:50162\n",
       {"127.0.0.1:50161", "nosuchhost.invalid:50162"}, {"nosuchhost.invalid:50162"}},
      {"an address the engine cannot parse",
       "0.00.009.030 E Failed to parse endpoint: [::1]:50162\n"
       "0.00.009.145 E Failed to connect to [::1]:50162\n",
       {"[::1]:50162"}, {"[::1]:50162"}},
      {"a worker dying under a running model names none",
       "[38497] llama.cpp/src/ggml/src/ggml-rpc/ggml-rpc.cpp:509: Remote RPC server crashed or returned malformed response\n"
       "[38497] 0.13.719.321 E send failed (bytes_sent=0, size_to_send=8)\n"
       "0.20.871.343 E srv    operator(): http client error: Failed to read connection\n"
       "0.20.884.718 I srv    operator(): instance name=TinyChat-A exited with status 1\n",
       workers, {}},
      {"devices in use are not failures (verbosity 4)",
       "[41355] 0.00.588.819 I load_tensors: RPC0[127.0.0.1:50161] model buffer size =     1.25 MiB\n"
       "[41355] 0.00.378.085 I llama_prepare_model_devices: using device RPC0 (127.0.0.1:50161) (unknown id) - 24105 MiB free\n",
       workers, {}},
      {"an address is matched whole, not as a prefix",
       "0.00.009.687 E Failed to connect to 127.0.0.1:50162\n", {"127.0.0.1:5016", "27.0.0.1:50162"}, {}},
      {"a worker that is not configured", "0.00.009.687 E Failed to connect to 10.0.0.9:50052\n", workers, {}},
      {"the message quoted inside another line",
       "0.00.009.687 W srv  hint: E Failed to connect to 127.0.0.1:50161\n", workers, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blame needs the connection message at its proper place in a log line, after an optional
    // instance prefix such as [40279] and the timestamp. The same words further along a line do
    // not count, nor does a carriage return at the end prevent a match.
    EXPECT_EQ(WorkersBlamedIn(c.output, c.configured), c.blamed);
  }
}

TEST(ParseDeviceList, TheDevicesAndTheirMemoryAsTheEnginePrintsThem) {
  // The memory figures are taken from the last bracket of a line, so "(Ti)" and "[::1]" remain
  // part of the description. A line that does not fit the format is skipped without an error,
  // including one whose figure of twenty nines exceeds a 64-bit integer.
  const struct {
    const char* name;
    std::string output;
    std::vector<EngineDevice> devices;
  } cases[] = {
      {"two workers",
       "Available devices:\n"
       "  RPC0: 127.0.0.1:50911 (24104 MiB, 24000 MiB free)\n"
       "  RPC1: gpu-box:50052 (8192 MiB, 0 MiB free)\n",
       {{"RPC0", "127.0.0.1:50911", 24104, 24000}, {"RPC1", "gpu-box:50052", 8192, 0}}},
      {"a GPU beside a worker, a name with brackets, line ends of another system",
       "ggml_cuda_init: found 1 CUDA devices:\r\n"
       "Available devices:\r\n"
       "  CUDA0: NVIDIA GeForce RTX 4090 (Ti) (24080 MiB, 23500 MiB free)\r\n"
       "  RPC0: [::1]:50052 (16000 MiB, 15000 MiB free)\r\n",
       {{"CUDA0", "NVIDIA GeForce RTX 4090 (Ti)", 24080, 23500}, {"RPC0", "[::1]:50052", 16000, 15000}}},
      {"none", "Available devices:\n  (none)\n", {}},
      {"lines that only look like devices",
       "  RPC0: 127.0.0.1:1 (lots MiB, 1 MiB free)\n"
       "  RPC0: 127.0.0.1:1 (1 MiB, 1 MiB)\n"
       "0.00.016.587 I cmn  common_param:   - RPC0    : 127.0.0.1:41919 (24104 MiB, 24104 MiB free)\n"
       "  RPC0: 127.0.0.1:1 (99999999999999999999 MiB, 1 MiB free)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDeviceList(c.output), c.devices);
  }
  // These devices have nothing but a name, so the name alone must decide whether a device belongs
  // to a worker.
  EXPECT_TRUE((EngineDevice{.name = "RPC3"}).onWorker());
  EXPECT_FALSE((EngineDevice{.name = "CUDA0"}).onWorker());
}

}  // namespace
}  // namespace quenlo::engine
