// A 200 MB document uploaded as the page uploads one: streamed through the bridge's upload route,
// then ingested (read, parsed, chunked, embedded by the stand-in engine, stored). Reported:
//  - upload_MBps: the bridge's throughput, the bytes written to the program's spool per second
//    (before any embedding), beside the baseline of writing the same bytes to a file directly;
//  - peak_rss_ratio: the program's peak resident memory during upload and ingestion, above what
//    it held before, divided by the file's size (goal: under 1.5);
//  - kept_rss_ratio: what stays resident afterwards (the knowledge base's in-memory indexes,
//    which grow with every document and are not part of the upload's own copies).
#include <benchmark/benchmark.h>

#include <fstream>

#include "program_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace quenlo;
using app::testing::AppFolder;
using app::testing::Json;
using app::testing::Program;

constexpr size_t kFileBytes = 200 * 1024 * 1024 - 1024;  // just inside the limit

int64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts the peak (VmHWM) again from the present resident size.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void writeNotes(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (size_t written = 0, n = 0; written < kFileBytes; written += line.size(), ++n) {
    line = fmt::format("Line {:09d} of the field notes: the river rose {} centimetres overnight.\n", n, n % 97);
    if (written + line.size() > kFileBytes) line.resize(kFileBytes - written);
    out << line;
  }
}

double megabytesPerSecond(std::chrono::steady_clock::duration took) {
  return static_cast<double>(kFileBytes) / (1024 * 1024) / std::chrono::duration<double>(took).count();
}

void writeBaseline(benchmark::State& state) {
  quenlo::testing::TempDir dir;
  const std::string piece(1 << 20, 'x');
  double mbps = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    std::ofstream out(dir / "copy", std::ios::binary);
    for (size_t written = 0; written < kFileBytes; written += piece.size()) out.write(piece.data(), piece.size());
    out.close();
    mbps = megabytesPerSecond(std::chrono::steady_clock::now() - started);
  }
  state.counters["upload_MBps"] = mbps;
}

void uploadDocument(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    AppFolder folder;
    folder.writeConfig({{"rag_chunk_size", 4096}});
    writeNotes(folder.path() / "notes.txt");
    Program program(folder.path(), {{"STAND_IN_PIECE_MS", "0"}});
    if (!program.waitUntilReady(std::chrono::seconds(120))) return state.SkipWithError("the program did not start");
    program.events().waitFor("server:status", [](const std::vector<Json>& statuses) {
      return std::ranges::any_of(statuses, [](const Json& s) { return s.value("model_ready", false); });
    });
    const int64_t before = statusKiB(program.pid(), "VmRSS");
    const int64_t anonBefore = statusKiB(program.pid(), "RssAnon");
    const int64_t fileBefore = statusKiB(program.pid(), "RssFile");
    resetPeak(program.pid());
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    auto uploaded = program.upload(folder.path() / "notes.txt");
    const auto sent = std::chrono::steady_clock::now() - started;
    if (!uploaded.contains("result")) return state.SkipWithError(uploaded.dump().c_str());
    auto ingested = program.call(
        "IngestUpload", {"default", uploaded["result"]["upload_id"], "notes.txt", "text/plain"});
    if (!ingested.contains("result")) return state.SkipWithError(ingested.dump().c_str());

    state.PauseTiming();
    const auto fileKiB = static_cast<double>(kFileBytes) / 1024;
    state.counters["upload_MBps"] = megabytesPerSecond(sent);
    state.counters["peak_rss_ratio"] = static_cast<double>(statusKiB(program.pid(), "VmHWM") - before) / fileKiB;
    state.counters["kept_rss_ratio"] = static_cast<double>(statusKiB(program.pid(), "VmRSS") - before) / fileKiB;
    // Of what is kept: the program's own memory, and the store's file pages mapped in, which
    // the system can take back whenever it needs them.
    state.counters["kept_anon_ratio"] = static_cast<double>(statusKiB(program.pid(), "RssAnon") - anonBefore) / fileKiB;
    state.counters["kept_file_ratio"] = static_cast<double>(statusKiB(program.pid(), "RssFile") - fileBefore) / fileKiB;
    program.call("GracefulExit");
    program.waitForExit();
    state.ResumeTiming();
  }
}

BENCHMARK(writeBaseline)->Name("upload_200MB/baseline")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(uploadDocument)->Name("upload_200MB/ingest")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
