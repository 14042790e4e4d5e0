// Shared by the knowledge-base store tests: a store in a temporary folder that can be reopened,
// chunk records in the form ingestion writes them, and raw reads of the key-value store.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rag/vector_store.h"
#include "support/temp_dir.h"

namespace quenlo::rag::testing {

// Resident KiB of this process's mappings of `file` (a canonical path).
inline size_t MappedKiB(const std::filesystem::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  size_t kib = 0;
  bool in_file = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      in_file = line.ends_with(file.string());
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      kib += std::stoul(line.substr(4));
    }
  }
  return kib;
}

inline ChunkRecord MakeChunk(std::string id, std::vector<double> vector, std::string text = "") {
  ChunkInfo info = ParseChunkID(id);
  ChunkMetadata meta{{"source", "notes.txt"},
                     {"doc_id", info.docID},
                     {"chunk_idx", std::to_string(info.chunkIdx)}};
  return {std::move(id), std::move(vector), std::move(text), std::move(meta)};
}

class VectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    if (store_) {
      ASSERT_TRUE(store_->Close());
    }
    store_.reset();
    auto opened = VectorStore::Open(dir_ / "rag");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  VectorStore& store() { return *store_; }

  void Create(const std::string& name, int32_t dim = 0) {
    auto created = store_->CreateCollection(name, dim);
    ASSERT_TRUE(created) << created.error().message();
  }

  void Add(const std::string& collection, std::vector<ChunkRecord> chunks) {
    auto added = store_->AddChunks(collection, chunks);
    ASSERT_TRUE(added) << added.error().message();
  }

  // Every key of the store with its value, in key order.
  std::map<std::string, std::string> RawEntries() {
    std::map<std::string, std::string> entries;
    auto read = store_->DB().View([&](const ReadTxn& txn) {
      return txn.ScanPrefix("", [&](std::string_view key, std::string_view value) {
        entries.emplace(key, value);
        return true;
      });
    });
    EXPECT_TRUE(read);
    return entries;
  }

  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->DB().Update([&](WriteTxn& txn) { return txn.Put(key, value); }));
  }

  std::vector<std::string> Ids(const std::vector<SearchResult>& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.ID);
    return ids;
  }

  quenlo::testing::TempDir dir_;
  std::unique_ptr<VectorStore> store_;
};

}  // namespace quenlo::rag::testing
