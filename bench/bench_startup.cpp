// How soon the program answers the page after it is started, how soon it is ready (stores
// open, start-up done), with an empty database and with 10,000 stored conversations, and how
// much memory the idle program holds (without the engine, whose path points nowhere). The
// baseline is starting and reaping a process that does nothing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "bench_history.h"
#include "program_fixture.h"

namespace {

using namespace quenlo;
using app::testing::AppFolder;
using app::testing::Program;

extern "C" char** environ;

int64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void processBaseline(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

void startUntilReady(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  int64_t rss = 0;
  double toBridge = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AppFolder folder;
    folder.writeConfig({{"llama_server_path", "runtime/missing-engine"}});
    if (stored > 0) bench::fillDatabase(folder.path(), stored, 1);
    state.ResumeTiming();

    auto started = std::chrono::steady_clock::now();
    Program program(folder.path());
    while (!program.call("GetServerStatus").contains("result")) {}
    toBridge += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!program.waitUntilReady(std::chrono::seconds(120))) state.SkipWithError("the program did not become ready");

    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss = residentKiB(program.pid());
    program.call("GracefulExit");
    program.waitForExit();
    state.ResumeTiming();
  }
  state.counters["to_bridge_ms"] = toBridge * 1000 / static_cast<double>(state.iterations());
  state.counters["idle_rss_MiB"] = static_cast<double>(rss) / 1024;
}

BENCHMARK(processBaseline)->Name("startup_empty/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(startUntilReady)->Name("startup_empty/until_ready")->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(processBaseline)->Name("startup_10000_conversations/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(startUntilReady)
    ->Name("startup_10000_conversations/until_ready")
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
