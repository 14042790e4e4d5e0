// RPC workers: llama.cpp's ggml-rpc-server processes, on this machine or others, that the local
// engine offloads layers to (`--rpc host:port,…`). Before a start the program checks that each
// one takes a TCP connection, and after a failed start or load it reads the engine's output for
// the workers the engine could not reach.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::engine {

// The workers' protocol has neither authentication nor encryption; the settings page says so.
inline constexpr std::string_view kRPCWarning = "RPC 工作节点之间的通信没有认证也不加密，只能在可信的网络中使用。";

inline constexpr std::chrono::milliseconds kWorkerProbeTimeout{2000};

struct WorkerProbe {
  std::string address;  // as configured: "host:port" or "[v6 address]:port"
  bool reachable = false;
  std::string error;  // why not, naming the address; empty when reachable

  bool operator==(const WorkerProbe&) const = default;
};

// Whether the worker at `address` accepts a TCP connection within `timeout` (the connection is
// closed at once, before any of the worker's protocol). Name resolution uses the system
// resolver, whose own time-outs apply on top. An address that is not "host:port" is reported
// unreachable without any network use.
WorkerProbe ProbeWorker(std::string_view address, std::chrono::milliseconds timeout = kWorkerProbeTimeout);

// ProbeWorker for every address at the same time, so the whole check takes one time-out at
// most; the results in the order of `addresses`.
std::vector<WorkerProbe> ProbeWorkers(const std::vector<std::string>& addresses,
                                      std::chrono::milliseconds timeout = kWorkerProbeTimeout);

// The worker one line of the engine's output reports it could not connect to, as the engine was
// given it: an error line (level "E") whose whole message is "Failed to connect to <address>".
// The engine goes on without such a worker.
std::optional<std::string_view> UnreachableWorkerIn(std::string_view line);

// The workers among `workers` (in their order, each once) that the engine's output reports it
// could not connect to. The engine prints each such worker exactly as it was given on --rpc, so
// a configured address is matched whole. A worker that dies while a model runs or loads is
// often not named at all (the engine aborts or is killed by the broken connection): probe the
// workers then.
std::vector<std::string> WorkersBlamedIn(std::string_view engineOutput, const std::vector<std::string>& workers);

// {address, reachable, error}.
void to_json(nlohmann::ordered_json& j, const WorkerProbe& probe);

}  // namespace quenlo::engine
