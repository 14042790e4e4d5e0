// A model download from a local hub (the bytes from a second port, as the hub's file host
// serves them): Quenlo's download, which writes the file and computes its SHA-256 as the bytes
// arrive, against the curl program fetching the same file into the same folder (the baseline).
// The download's peak memory is reported beside it: it must not grow with the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hub/file_download.h"
#include "support/local_hub.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kFileBytes = 128 << 20;

quenlo::testing::LocalHub& hub() {
  static quenlo::testing::LocalHub served("bench-Q4_K_M.gguf", quenlo::testing::fileBytes(kFileBytes));
  return served;
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_HubDownload_baseline(benchmark::State& state) {
  quenlo::testing::TempDir dir;
  const std::string url = hub().files.url("/bytes/bench-Q4_K_M.gguf");
  const std::string command = "curl -s -o '" + (dir / "curl.gguf").string() + "' '" + url + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    fs::remove(dir / "curl.gguf");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_HubDownload_quenlo(benchmark::State& state) {
  quenlo::testing::TempDir dir;
  const auto client = hub().client();
  const quenlo::hub::FileDownload download{
      .repository = "bench/Bench-GGUF",
      .revision = quenlo::testing::kHubCommit,
      .file = {.path = "bench-Q4_K_M.gguf", .size = static_cast<int64_t>(kFileBytes), .sha256 = hub().listedDigest},
      .folder = dir / "models"};
  const long before = peakResidentKiB();
  for (auto _ : state) {
    auto done = quenlo::hub::DownloadFile(quenlo::Context::background(), client, download);
    if (!done) state.SkipWithError(done.error().message().c_str());
    fs::remove(dir / "models" / "bench-Q4_K_M.gguf");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_growth_MiB"] = static_cast<double>(peakResidentKiB() - before) / 1024.0;
}

BENCHMARK(BM_HubDownload_baseline)->Name("HubDownload/baseline")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HubDownload_quenlo)->Name("HubDownload/quenlo")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
