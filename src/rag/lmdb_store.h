// The knowledge base's embedded key-value store: one LMDB environment in a folder, with
// read-only and read-write transactions that commit as a whole, byte-ordered keys and prefix
// walks. Shared by the vector store, the keyword index rebuild and the document catalogue.
//
// Thread-safe: any thread may run transactions (the environment is opened without thread-local
// reader slots, so pooled threads work). Writers run one at a time. When the memory map is full
// the write is abandoned, the map doubled while no transaction is open, and the write run again
// from the start — so an Update callback may run more than once and must only act on the
// transaction it is given. A thread never opens a transaction while it holds one (the growth
// waits for every open transaction to end). Keys are at most 511 bytes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "common/error.h"

struct MDB_env;
struct MDB_txn;

namespace quenlo::rag {

// Read access inside a transaction. Views handed out stay valid until the transaction ends.
class ReadTxn {
 public:
  // The value under `key`; nullopt when there is none (other failures are errors).
  Result<std::optional<std::string_view>> Get(std::string_view key) const;

  // Calls `visit` for every entry whose key begins with `prefix`, in key order, until it
  // returns false.
  using Visitor = std::function<bool(std::string_view key, std::string_view value)>;
  Status ScanPrefix(std::string_view prefix, const Visitor& visit) const;

 protected:
  ReadTxn(MDB_txn* txn, unsigned int dbi) : txn_(txn), dbi_(dbi) {}
  MDB_txn* txn_;
  unsigned int dbi_;
  friend class LmdbStore;
};

class WriteTxn : public ReadTxn {
 public:
  Status Put(std::string_view key, std::string_view value);
  // Removes `key`; a missing key is no error.
  Status Delete(std::string_view key);

 private:
  using ReadTxn::ReadTxn;
  Status Check(int rc);
  bool map_full_ = false;  // a write ran out of map space; the store grows it and runs again
  friend class LmdbStore;
};

struct LmdbOptions {
  // The memory map reserved at open (address space; the file on disk stays sparse). It grows
  // by doubling whenever a write needs more; an existing larger store keeps its size.
  size_t initial_map_size = size_t{1} << 30;
};

class LmdbStore {
 public:
  // Opens (creating when needed) the store in `folder`. An empty folder gives a store private
  // to this run, kept in a temporary folder that Close removes.
  static Result<std::unique_ptr<LmdbStore>> Open(const std::filesystem::path& folder,
                                                 LmdbOptions options = {});
  ~LmdbStore();
  LmdbStore(const LmdbStore&) = delete;
  LmdbStore& operator=(const LmdbStore&) = delete;

  // Runs `read` in a read-only transaction and gives its result.
  Status View(const std::function<Status(const ReadTxn&)>& read);
  // Runs `write` in a read-write transaction, committed when it succeeds and abandoned when it
  // fails (its error is given back unchanged).
  Status Update(const std::function<Status(WriteTxn&)>& write);

  // Gives the store's file pages mapped into this process back to the system's page cache.
  // Reads through the map, and the kernel's mapping of the pages around each one read, leave a
  // large store counted in the program's memory long after a scan or a long write; later reads
  // map them again. Safe beside running transactions: the map is read-only, shared and
  // file-backed.
  void ReleaseMappedPages();

  // Closes the environment; later transactions fail. Idempotent.
  Status Close();

 private:
  LmdbStore(MDB_env* env, unsigned int dbi, std::filesystem::path temporary_folder);
  Status UpdateOnce(const std::function<Status(WriteTxn&)>& write, size_t& full_at);
  Status GrowMap(size_t full_at);
  // Finds where LMDB mapped the data file, which it tells only for fixed maps; the caller holds
  // env_mutex_ exclusively (or is the constructor).
  void LocateMapHeld();

  MDB_env* env_;  // guarded by env_mutex_ (null once closed)
  // The data file's mapping, found at the start and after the map grows (LMDB maps it anew
  // only then); empty when it was not found. Guarded by env_mutex_.
  void* map_ = nullptr;
  size_t map_bytes_ = 0;
  unsigned int dbi_;
  std::filesystem::path temporary_folder_;  // empty for a store kept on disk
  // Transactions hold it shared; resizing the map and closing hold it exclusively.
  std::shared_mutex env_mutex_;
};

}  // namespace quenlo::rag
