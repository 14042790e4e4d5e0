// Where other programs keep the models they downloaded, and which of those places to offer.
#include <cstdlib>
#include <set>
#include <system_error>

#include "common/file_io.h"
#include "models/model_discovery.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;

// An environment variable as a path; unset and empty alike give an empty path.
fs::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? fs::path(value) : fs::path();
}

// `rest` below `base`, or an empty path when `base` is not known: never a path relative to the
// working folder.
fs::path below(const fs::path& base, const fs::path& rest) { return base.empty() ? fs::path() : base / rest; }

fs::path first_known(const fs::path& preferred, const fs::path& otherwise) {
  return preferred.empty() ? otherwise : preferred;
}

struct Candidate {
  fs::path folder;
  const char* label;
};

// The places to look in, in the order they are offered.
std::vector<Candidate> candidates_of(const SearchPlaces& places) {
  return {
      {places.llamaCppCache, "llama.cpp 下载缓存"},
      {places.huggingFaceHub, "Hugging Face 缓存"},
      {places.blobStore, "Ollama 模型库"},
      {below(places.home, ".lmstudio/models"), "LM Studio 模型目录"},
      {below(places.xdgCacheHome, "lm-studio/models"), "LM Studio 模型目录"},
      {below(places.xdgDataHome, "nomic.ai/GPT4All"), "GPT4All 模型目录"},
      {below(places.home, "llama.cpp/models"), "llama.cpp 源码目录中的模型"},
      {below(places.home, "models"), "主目录中的模型文件夹"},
      {below(places.home, "Models"), "主目录中的模型文件夹"},
  };
}

}  // namespace

SearchPlaces SearchPlacesFromEnvironment() {
  SearchPlaces places;
  places.home = env_path("HOME");
  places.xdgCacheHome = first_known(env_path("XDG_CACHE_HOME"), below(places.home, ".cache"));
  places.xdgDataHome = first_known(env_path("XDG_DATA_HOME"), below(places.home, ".local/share"));
  const fs::path hub_home = below(env_path("HF_HOME"), "hub");
  places.huggingFaceHub =
      first_known(env_path("HF_HUB_CACHE"), first_known(hub_home, below(places.xdgCacheHome, "huggingface/hub")));
  places.llamaCppCache = first_known(env_path("LLAMA_CACHE"), below(places.xdgCacheHome, "llama.cpp"));
  places.blobStore = first_known(env_path("OLLAMA_MODELS"), below(places.home, ".ollama/models"));
  return places;
}

std::vector<ProposedFolder> ProposeModelFolders(const SearchPlaces& places, const ScanLimits& limits) {
  std::vector<ProposedFolder> proposed;
  std::set<fs::path> seen;  // canonical forms: two places may be one folder
  for (const auto& [folder, label] : candidates_of(places)) {
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) continue;
    if (!seen.insert(resolvedPath(folder)).second) continue;
    FolderScan scan = ScanModelFolder(folder, limits);
    if (scan.models.empty()) continue;
    proposed.push_back({.folder = scan.folder, .label = label, .scan = std::move(scan)});
  }
  return proposed;
}

}  // namespace quenlo::models
