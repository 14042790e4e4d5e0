// Init: the one entry that start-up calls to get a ready database.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "store/database.h"
#include "store/migrate.h"

namespace quenlo::store {
namespace {

// Creates `dir` and any missing parents with mode 0755 (less the process umask).
Status create_folders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int error = errno;
    std::error_code ignored;
    if (error == EEXIST && std::filesystem::is_directory(partial, ignored)) continue;
    if (error == EEXIST) error = ENOTDIR;
    return failf("mkdir {}: {}", partial.string(), std::strerror(error));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Database>> Init(const std::filesystem::path& path, const secrets::Key& key,
                                       Options options) {
  if (path.has_parent_path()) {
    if (auto created = create_folders(path.parent_path()); !created) {
      return wrap(created.error(), "create database dir");
    }
  }
  auto db = Database::open(path, options);
  if (!db) return wrap(db.error(), "open database");
  if (auto migrated = Migrate(**db, key); !migrated) return wrap(migrated.error(), "migrate database");
  return db;
}

}  // namespace quenlo::store
