/*
 * Searches the machine for a llama-server that works. candidatesOf lists possible paths in order
 * of preference, checkCandidates drops absent and repeated files and runs CheckEngine on the rest,
 * and a visitor decides whether to go on. ChooseEngine's visitor stops at the first success, while
 * the one in FindEngines goes through the whole list.
 */
#include "engine/engine_discovery.h"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/file_io.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEngineFileName = "llama-server";
// A checkout's build folder, relative to the checkout.
const fs::path kBuildFolder = fs::path("build") / "bin";
// Home folders with thousands of entries are not worth listing for checkouts one level down.
constexpr size_t kMaxHomeEntries = 500;

struct Candidate {
  fs::path path;
  EngineOrigin origin;
};

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// For "/usr/bin::bin:/opt/x" this adds /usr/bin/llama-server and /opt/x/llama-server; the empty
// and the relative entry are passed over.
void addPathFolders(std::vector<Candidate>& candidates, std::string_view pathVariable) {
  while (!pathVariable.empty()) {
    const size_t colon = pathVariable.find(':');
    const std::string_view folder = pathVariable.substr(0, colon);
    // An empty entry means the working folder, which is no place to pick an engine from.
    if (!folder.empty() && fs::path(folder).is_absolute()) {
      candidates.push_back({fs::path(folder) / kEngineFileName, EngineOrigin::path});
    }
    // The last entry has no colon. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    pathVariable.remove_prefix(colon + 1);
  }
}

// <home>/llama.cpp/build/bin, then the same one folder down (~/src/llama.cpp, ~/code/llama.cpp).
void addBuildFolders(std::vector<Candidate>& candidates, const fs::path& home) {
  if (home.empty()) return;
  const fs::path checkout = "llama.cpp";
  candidates.push_back({home / checkout / kBuildFolder / kEngineFileName, EngineOrigin::build});
  std::error_code error;
  fs::directory_iterator it(home, error);
  std::vector<fs::path> nested;
  // Files and hidden folders count towards the limit too. An error while opening or advancing ends
  // the listing quietly and keeps what was gathered.
  for (size_t seen = 0; !error && it != fs::directory_iterator() && seen < kMaxHomeEntries; it.increment(error), ++seen) {
    std::error_code typeError;
    // typeError is separate from error, so an entry whose type cannot be read is skipped without
    // ending the loop.
    if (!it->is_directory(typeError) || it->path().filename().string().starts_with('.')) continue;
    nested.push_back(it->path() / checkout / kBuildFolder / kEngineFileName);
  }
  // A directory is listed in no fixed order; sorting gives the gathered checkouts a stable order
  // of preference.
  std::ranges::sort(nested);
  for (auto& path : nested) candidates.push_back({std::move(path), EngineOrigin::build});
}

std::vector<Candidate> candidatesOf(const EngineSearch& search) {
  std::vector<Candidate> candidates;
  if (!search.configured.empty()) candidates.push_back({search.configured, EngineOrigin::setting});
  addPathFolders(candidates, search.pathVariable);
  addBuildFolders(candidates, search.home);
  return candidates;
}

// Checks each candidate once, in order, until `visit` answers false. A configured path is
// checked even when missing, so the reason it was passed over can be told.
template <typename Visit>
void checkCandidates(const EngineSearch& search, Visit visit) {
  // Holds resolved paths. The configured path is checked first, so a file that is also on the PATH
  // keeps the origin "setting" and is not checked a second time.
  std::set<std::string> tried;
  for (const Candidate& candidate : candidatesOf(search)) {
    std::error_code error;
    if (candidate.origin != EngineOrigin::setting && !fs::exists(candidate.path, error)) continue;
    // The same file reached twice (a symlink on the PATH to a build) is one engine.
    if (!tried.insert(resolvedPath(candidate.path).string()).second) continue;
    if (!visit(candidate, CheckEngine(candidate.path, search.timeout))) return;
  }
}

}  // namespace

std::string_view EngineOriginName(EngineOrigin origin) {
  switch (origin) {
    case EngineOrigin::setting: return "setting";
    case EngineOrigin::path: return "path";
    case EngineOrigin::build: return "build";
  }
  return "setting";
}

EngineSearch EngineSearchFromEnvironment(fs::path configured) {
  return {.configured = std::move(configured),
          .pathVariable = environmentValue("PATH"),
          .home = environmentValue("HOME")};
}

// The cheap file tests come first, then two questions to the program, each given the full timeout,
// so one candidate can take about twice that time.
Result<std::string> CheckEngine(const fs::path& executable, std::chrono::milliseconds timeout) {
  std::error_code error;
  if (!fs::is_regular_file(executable, error)) return failf("{}: 文件不存在", executable.string());
  if (::access(executable.c_str(), X_OK) != 0) return failf("{}: 不是可执行文件", executable.string());
  auto version = EngineVersion(EngineCommand(executable), timeout);
  if (!version) return failf("{}: 无法运行: {}", executable.string(), version.error().message());
  auto router = EngineOffersRouter(EngineCommand(executable), timeout);
  if (!router) return failf("{}: 无法运行: {}", executable.string(), router.error().message());
  if (!*router) return failf("{}: 此版本不支持多模型（router）模式，请使用较新的 llama.cpp", executable.string());
  return version;
}

EngineChoice ChooseEngine(const EngineSearch& search) {
  EngineChoice choice;
  checkCandidates(search, [&](const Candidate& candidate, Result<std::string> version) {
    if (version) {
      // fs::absolute keeps symlinks as they are, so the path reported is the one that was found,
      // not the resolved one used to spot duplicates.
      choice.engine = FoundEngine{fs::absolute(candidate.path), std::move(*version), candidate.origin};
      return false;
    }
    // Other candidates fail silently; the problem of the configured one is kept even when a later
    // candidate is chosen.
    if (candidate.origin == EngineOrigin::setting) choice.configuredProblem = version.error().message();
    return true;
  });
  return choice;
}

std::vector<FoundEngine> FindEngines(const EngineSearch& search) {
  std::vector<FoundEngine> found;
  checkCandidates(search, [&](const Candidate& candidate, Result<std::string> version) {
    if (version) found.push_back({fs::absolute(candidate.path), std::move(*version), candidate.origin});
    return true;
  });
  return found;
}

// nlohmann::json finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of FoundEngine.
void to_json(nlohmann::ordered_json& j, const FoundEngine& engine) {
  j = {{"path", engine.path.string()}, {"version", engine.version}, {"origin", EngineOriginName(engine.origin)}};
}

}  // namespace quenlo::engine
