// LMDB behind the store interface: opening, transactions, the map growth on MDB_MAP_FULL.
#include "rag/lmdb_store.h"

#include <lmdb.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace quenlo::rag {
namespace {

// Every UI call, chat worker and pooled thread may hold a reader slot at once.
constexpr unsigned int kMaxReaders = 512;

Error LmdbError(int rc) { return Error(mdb_strerror(rc)); }

// MDB_val has no const form, so the cast only satisfies the C type. The result borrows the view's
// memory, which must outlive the LMDB call.
MDB_val ToVal(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

// Nothing is copied: the view points into LMDB's memory. By LMDB's rule it ends with the
// transaction and, inside a write transaction, also at the next Put or Delete.
std::string_view FromVal(const MDB_val& val) {
  return {static_cast<const char*>(val.mv_data), val.mv_size};
}

size_t MapSize(MDB_env* env) {
  MDB_envinfo info{};
  mdb_env_info(env, &info);
  return info.me_mapsize;
}

// Ends a transaction that is still open when its scope ends, also when a callback throws.
struct TxnGuard {
  // Null means there is nothing to abort; UpdateOnce sets it back to null when it hands the
  // transaction to the commit.
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
};

Result<std::filesystem::path> MakeTemporaryFolder() {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
  // and afterwards it holds the folder's real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "quenlo-rag-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  return std::filesystem::path(pattern);
}

// Opens the environment and its single unnamed database.
Result<std::pair<MDB_env*, MDB_dbi>> OpenEnvironment(const std::filesystem::path& folder,
                                                     const LmdbOptions& options, bool temporary) {
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return fail(LmdbError(rc));
  // Once mdb_env_create has succeeded, the handle has to be closed even when a later step,
  // mdb_env_open included, fails.
  auto close_on_failure = [&](int rc) {
    mdb_env_close(env);
    return fail(LmdbError(rc));
  };
  if (int rc = mdb_env_set_mapsize(env, options.initial_map_size); rc != 0)
    return close_on_failure(rc);
  if (int rc = mdb_env_set_maxreaders(env, kMaxReaders); rc != 0) return close_on_failure(rc);
  // MDB_NOTLS ties a reader slot to its transaction instead of its thread. MDB_NOSYNC skips the
  // flush at commit, which only a temporary store can afford, since its data need not survive a
  // crash.
  unsigned int flags = MDB_NOTLS | (temporary ? MDB_NOSYNC : 0);
  if (int rc = mdb_env_open(env, folder.c_str(), flags, 0600); rc != 0) {
    return close_on_failure(rc);
  }
  int stale = 0;
  mdb_reader_check(env, &stale);  // frees slots left by a process that died
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  // A database handle can only be opened inside a transaction, and later transactions may use it
  // only once this one has committed.
  if (int rc = mdb_txn_begin(env, nullptr, 0, &txn); rc != 0) return close_on_failure(rc);
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &dbi); rc != 0) {
    mdb_txn_abort(txn);
    return close_on_failure(rc);
  }
  // mdb_txn_commit frees the transaction even when it fails, so there is no abort on this path.
  if (int rc = mdb_txn_commit(txn); rc != 0) return close_on_failure(rc);
  return std::pair{env, dbi};
}

}  // namespace

Result<std::optional<std::string_view>> ReadTxn::Get(std::string_view key) const {
  MDB_val k = ToVal(key);
  MDB_val v{};
  int rc = mdb_get(txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return fail(LmdbError(rc));
  return FromVal(v);
}

Status ReadTxn::ScanPrefix(std::string_view prefix, const Visitor& visit) const {
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn_, dbi_, &cursor); rc != 0) return fail(LmdbError(rc));
  MDB_val k = ToVal(prefix);
  MDB_val v{};
  // MDB_SET_RANGE goes to the first key not less than the prefix. LMDB refuses a zero-length key,
  // so an empty prefix starts at the first entry instead.
  int rc = prefix.empty() ? mdb_cursor_get(cursor, &k, &v, MDB_FIRST)
                          : mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
  // Keys are in byte order, so matches are contiguous and the first mismatch ends the walk: for
  // "chunk:a:" the keys "chunk:a:1" and "chunk:a:2" are visited and "chunk:b:1" stops it. Stopping
  // this way, or by the visitor, leaves rc at 0.
  while (rc == 0 && FromVal(k).starts_with(prefix) && visit(FromVal(k), FromVal(v))) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  // MDB_NOTFOUND here means an empty range or the end of the database, which is a normal finish.
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(LmdbError(rc));
  return {};
}

Status WriteTxn::Check(int rc) {
  if (rc == 0) return {};
  // Once set, the flag stays set through later successful calls, so UpdateOnce still sees it after
  // the callback returns.
  map_full_ = map_full_ || rc == MDB_MAP_FULL;
  return fail(LmdbError(rc));
}

Status WriteTxn::Put(std::string_view key, std::string_view value) {
  MDB_val k = ToVal(key);
  MDB_val v = ToVal(value);
  return Check(mdb_put(txn_, dbi_, &k, &v, 0));
}

Status WriteTxn::Delete(std::string_view key) {
  MDB_val k = ToVal(key);
  int rc = mdb_del(txn_, dbi_, &k, nullptr);
  return Check(rc == MDB_NOTFOUND ? 0 : rc);
}

Result<std::unique_ptr<LmdbStore>> LmdbStore::Open(const std::filesystem::path& folder,
                                                   LmdbOptions options) {
  std::filesystem::path where = folder;
  std::filesystem::path temporary;
  if (folder.empty()) {
    auto made = MakeTemporaryFolder();
    if (!made) return wrap(made.error(), "open lmdb: create temporary folder");
    where = temporary = *made;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return failf("open lmdb: create folder: {}", ec.message());
  }
  // `temporary` stays empty for a store on disk; that emptiness later tells Close not to delete
  // the folder.
  auto opened = OpenEnvironment(where, options, !temporary.empty());
  if (!opened) {
    if (!temporary.empty()) std::filesystem::remove_all(temporary);
    return wrap(opened.error(), "open lmdb");
  }
  return std::unique_ptr<LmdbStore>(new LmdbStore(opened->first, opened->second, temporary));
}

LmdbStore::LmdbStore(MDB_env* env, unsigned int dbi, std::filesystem::path temporary_folder)
    : env_(env), dbi_(dbi), temporary_folder_(std::move(temporary_folder)) {
  LocateMapHeld();
}

LmdbStore::~LmdbStore() { Close(); }

Status LmdbStore::View(const std::function<Status(const ReadTxn&)>& read) {
  std::shared_lock lock(env_mutex_);
  if (env_ == nullptr) return fail("store is closed");
  // Declared after the lock, so it is destroyed first: the transaction ends before env_mutex_ is
  // released, which GrowMap and Close rely on.
  TxnGuard guard;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn); rc != 0) {
    return wrap(LmdbError(rc), "begin transaction");
  }
  return read(ReadTxn(guard.txn, dbi_));
}

Status LmdbStore::Update(const std::function<Status(WriteTxn&)>& write) {
  for (;;) {
    size_t full_at = 0;
    Status result = UpdateOnce(write, full_at);
    // Zero means the attempt is final, whether it succeeded or failed for another reason.
    // Otherwise UpdateOnce has already released its shared lock, without which GrowMap could not
    // take the exclusive one.
    if (full_at == 0) return result;
    if (auto grown = GrowMap(full_at); !grown) return wrap(grown.error(), "grow map");
  }
}

// One attempt. When the map ran full, `full_at` is set to its size then, so the caller grows
// it and tries again.
Status LmdbStore::UpdateOnce(const std::function<Status(WriteTxn&)>& write, size_t& full_at) {
  std::shared_lock lock(env_mutex_);
  if (env_ == nullptr) return fail("store is closed");
  TxnGuard guard;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &guard.txn); rc != 0) {
    return wrap(LmdbError(rc), "begin transaction");
  }
  WriteTxn handle(guard.txn, dbi_);
  Status result = write(handle);
  int rc = 0;
  // The guard gives up the pointer before the commit, because the commit frees the transaction
  // whatever its outcome and a later abort would free it twice. A failed callback skips this, and
  // the guard aborts.
  if (result) rc = mdb_txn_commit(std::exchange(guard.txn, nullptr));
  // The callback may have passed a full map on as some other error, or ignored it.
  if ((!result || rc != 0) && (handle.map_full_ || rc == MDB_MAP_FULL)) full_at = MapSize(env_);
  if (rc != 0) return wrap(LmdbError(rc), "commit");
  return result;
}

Status LmdbStore::GrowMap(size_t full_at) {
  std::unique_lock lock(env_mutex_);  // no transaction of this process is open now
  if (env_ == nullptr) return fail("store is closed");
  // If two writers both ran full at 1 GiB, the first doubles the map to 2 GiB; the second finds 2
  // GiB above its full_at and just retries, instead of doubling again to 4 GiB.
  if (MapSize(env_) > full_at) return {};  // another writer grew it meanwhile
  if (int rc = mdb_env_set_mapsize(env_, full_at * 2); rc != 0) return fail(LmdbError(rc));
  // Resizing maps the file anew, so the remembered address and length must be looked up again
  // before ReleaseMappedPages uses them.
  LocateMapHeld();
  log::info("[rag] lmdb map grown", {{"bytes", full_at * 2}});
  return {};
}

// The process's own list of mappings names the file by device and inode; only a shared
// mapping can be LMDB's (a library's private pages must never be dropped).
void LmdbStore::LocateMapHeld() {
  // Cleared first, so each early return leaves the "not found" state that ReleaseMappedPages
  // checks for.
  map_ = nullptr;
  map_bytes_ = 0;
  const char* folder = nullptr;
  struct stat data {};
  if (mdb_env_get_path(env_, &folder) != 0 || stat((std::string(folder) + "/data.mdb").c_str(), &data) != 0) return;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0, inode = 0;
    unsigned int major_number = 0, minor_number = 0;
    char perms[5] = {};
    // The skipped offset (%*s) is not counted, hence six. "7f0000000000-7f0040000000 r--s 00000000
    // 08:01 1234" gives device 8:1, inode 1234 and a length of 0x40000000 bytes, 1 GiB.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %x:%x %lu", &start, &end, perms, &major_number, &minor_number,
                    &inode) != 6) {
      continue;
    }
    if (inode == data.st_ino && makedev(major_number, minor_number) == data.st_dev && perms[3] == 's') {
      map_ = reinterpret_cast<void*>(start);
      map_bytes_ = end - start;
      return;
    }
  }
  log::debug("[rag] the store's mapping was not found; its pages stay mapped", {{"folder", folder}});
}

void LmdbStore::ReleaseMappedPages() {
  // Shared is enough: the mapping fields change only under the exclusive lock, so this can run
  // beside transactions but not during a resize or a close.
  std::shared_lock lock(env_mutex_);
  if (env_ == nullptr || map_ == nullptr) return;
  if (madvise(map_, map_bytes_, MADV_DONTNEED) != 0) {
    log::debug("[rag] could not release the store's mapped pages", {{"errno", errno}});
  }
}

Status LmdbStore::Close() {
  // Waits for running transactions, which hold the lock shared to their end; LMDB requires them
  // finished before the environment closes.
  std::unique_lock lock(env_mutex_);
  if (env_ == nullptr) return {};
  mdb_env_close(env_);
  env_ = nullptr;
  if (!temporary_folder_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because the
    // destructor calls Close.
    std::filesystem::remove_all(temporary_folder_, ec);
    if (ec) return failf("close lmdb: remove temporary folder: {}", ec.message());
  }
  return {};
}

}  // namespace quenlo::rag
