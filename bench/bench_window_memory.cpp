// Memory of the program with its window open and idle: the program and the web processes it
// started (WebKit's page and network processes), without the engine. Measured as PSS, so pages
// the processes share are counted once; the baseline is the same program without a window.
// Runs on a screen of its own (Xvfb), like the desktop tests.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "program_fixture.h"
#include "virtual_screen.h"

namespace {

using quenlo::app::testing::AppFolder;
using quenlo::app::testing::Program;

struct ProcessInfo {
  pid_t parent = 0;
  std::string name;
};

ProcessInfo readProcess(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  ProcessInfo info{.name = stat.substr(open + 1, close - open - 1)};
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  rest >> state >> info.parent;
  return info;
}

int64_t pssKiB(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stoll(line.substr(4));
  }
  return 0;
}

// PSS of `root` and every process below it, except the engine and what it started.
int64_t treePssKiB(pid_t root) {
  std::map<pid_t, ProcessInfo> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid > 0) processes[pid] = readProcess(pid);
  }
  auto counted = [&](pid_t pid) {
    for (; pid > 1; pid = processes[pid].parent) {
      if (processes[pid].name == "llama-server") return false;
      if (pid == root) return true;
    }
    return false;
  };
  int64_t total = 0;
  for (const auto& [pid, info] : processes) {
    if (counted(pid)) total += pssKiB(pid);
  }
  return total;
}

void idleMemory(benchmark::State& state, bool windowed) {
  quenlo::desktop::testing::VirtualScreen screen;
  int64_t pss = 0;
  for (auto _ : state) {
    AppFolder folder;
    auto env = screen.environment();
    env["QUENLO_UI"] = windowed ? "" : "browser";
    env["QUENLO_PRINT_PAGE_URL"] = "1";
    Program program(folder.path(), env);
    if (!program.waitUntilReady(std::chrono::seconds(60))) state.SkipWithError("the program did not become ready");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (windowed && program.output().find("[window] 页面已加载") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // settled and idle
    pss = treePssKiB(program.pid());
    program.call("GracefulExit");
    program.waitForExit();
  }
  state.counters["idle_pss_MiB"] = static_cast<double>(pss) / 1024;
}

BENCHMARK_CAPTURE(idleMemory, baseline, false)->Name("window_idle_memory/baseline")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(idleMemory, windowed, true)->Name("window_idle_memory/windowed")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
