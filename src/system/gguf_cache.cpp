// The per-path cache of model metadata. Results, failures included, live until the model
// folder is re-read; reading a header takes a noticeable time for large vocabularies and the
// same files are asked about again and again (catalogue, capabilities, switching).
#include <mutex>
#include <string>
#include <unordered_map>

#include "system/gguf.h"

namespace quenlo::system {

namespace {

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, Result<GGUFMetadata>> entries;  // guarded by mutex
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

Result<GGUFMetadata> ParseGGUFMetadataCached(const std::filesystem::path& path) {
  if (path.empty()) return fail("empty path");
  const std::string key = path.string();
  Cache& shared = cache();
  {
    std::lock_guard lock(shared.mutex);
    if (auto it = shared.entries.find(key); it != shared.entries.end()) return it->second;
  }
  // Parsed without the lock: two threads missing the same path both parse, the later wins.
  auto result = ParseGGUFMetadata(path);
  std::lock_guard lock(shared.mutex);
  shared.entries.insert_or_assign(key, result);
  return result;
}

void InvalidateGGUFCache() {
  Cache& shared = cache();
  std::lock_guard lock(shared.mutex);
  shared.entries.clear();
}

}  // namespace quenlo::system
