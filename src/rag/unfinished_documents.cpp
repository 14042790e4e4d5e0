/*
 * Compares the document IDs found in stored chunk keys with those in the catalogue, one collection
 * at a time, and deletes the chunks of IDs the catalogue lacks. The first error ends the run;
 * documents removed before it stay removed, so a later run has just the rest to do.
 */
#include "rag/unfinished_documents.h"

#include <set>
#include <string>

#include "common/log.h"
#include "rag/key_layout.h"

namespace quenlo::rag {
namespace {

// The IDs of documents that have chunks in `collection`: a chunk ID is "<document ID>_<number>".
Result<std::set<std::string>> documentsWithChunks(LmdbStore& db, const std::string& collection) {
  // A set, because a document with many chunks yields the same ID many times.
  std::set<std::string> ids;
  const std::string prefix = keys::VectorPrefix(collection);
  auto scanned = db.View([&](const ReadTxn& txn) {
    return txn.ScanPrefix(prefix, [&](std::string_view key, std::string_view) {
      const std::string_view chunk = key.substr(prefix.size());
      // The last underscore is the separator, as a document ID may contain some itself: "a_b_12"
      // belongs to "a_b". A key without one is passed over.
      if (auto cut = chunk.rfind('_'); cut != std::string_view::npos) ids.emplace(chunk.substr(0, cut));
      return true;
    });
  });
  if (!scanned) return std::unexpected(scanned.error());
  return ids;
}

}  // namespace

Result<int> RemoveUnfinishedDocuments(VectorStore& store, DocumentStore& documents) {
  auto collections = store.ListCollections();
  if (!collections) return std::unexpected(collections.error());
  int removed = 0;
  for (const auto& collection : *collections) {
    auto listed = documents.List(collection.Name);
    if (!listed) return wrap(listed.error(), "list documents of " + collection.Name);
    std::set<std::string> known;
    for (const auto& meta : *listed) known.insert(meta.ID);
    auto stored = documentsWithChunks(store.DB(), collection.Name);
    if (!stored) return wrap(stored.error(), "scan chunks of " + collection.Name);
    // The IDs were collected beforehand, so deleting does not change the keys while they are being
    // scanned.
    for (const auto& id : *stored) {
      if (known.contains(id)) continue;
      if (auto deleted = store.DeleteDocument(collection.Name, id); !deleted) return std::unexpected(deleted.error());
      log::warn("[rag] removed the chunks of an upload that did not finish", {{"collection", collection.Name}, {"docID", id}});
      ++removed;
    }
  }
  return removed;
}

}  // namespace quenlo::rag
