/*
 * Keeps catalogue records as JSON text, one key per document, and counts the changes made to them.
 * Writers encode a record and put it in an update transaction; readers fetch the bytes in a view
 * transaction and decode them. Each change raises the revision only after its transaction has
 * succeeded, so a failed write leaves the number as it was.
 */
#include "rag/document_store.h"

#include "common/json_text.h"
#include "common/log.h"
#include "common/quote_text.h"
#include "rag/key_layout.h"

namespace quenlo::rag {
namespace {

using Json = nlohmann::ordered_json;

// A missing or null key leaves the field at its default, so records written without the optional
// keys still decode. A value of the wrong type throws, which decode turns into an error.
template <typename T>
void read_field(const Json& in, const char* key, T& out) {
  if (auto it = in.find(key); it != in.end() && !it->is_null()) it->get_to(out);
}

// Both the parsing and the conversion report trouble by throwing; catching it here lets List skip
// one bad record instead of ending the whole listing.
Result<DocumentMeta> decode(std::string_view bytes) {
  try {
    return Json::parse(bytes).get<DocumentMeta>();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string pair_text(std::string_view collection, std::string_view id) {
  return quoteText(collection) + "/" + quoteText(id);
}

}  // namespace

void to_json(Json& out, const DocumentMeta& meta) {
  out = Json{{"id", meta.ID},
             {"collection", meta.Collection},
             {"file_name", meta.FileName},
             {"file_size", meta.FileSize},
             {"mime_type", meta.MimeType},
             {"chunk_count", meta.ChunkCount},
             {"ingested_at", meta.IngestedAt}};
  // The two optional keys are written only when they hold something, and read_field accepts their
  // absence.
  if (!meta.Tags.empty()) out["tags"] = meta.Tags;
  if (!meta.EmbeddingModel.empty()) out["embedding_model"] = meta.EmbeddingModel;
}

void from_json(const Json& in, DocumentMeta& meta) {
  read_field(in, "id", meta.ID);
  read_field(in, "collection", meta.Collection);
  read_field(in, "file_name", meta.FileName);
  read_field(in, "file_size", meta.FileSize);
  read_field(in, "mime_type", meta.MimeType);
  read_field(in, "chunk_count", meta.ChunkCount);
  read_field(in, "ingested_at", meta.IngestedAt);
  read_field(in, "tags", meta.Tags);
  read_field(in, "embedding_model", meta.EmbeddingModel);
}

Status DocumentStore::Put(const DocumentMeta& meta) {
  std::string encoded;
  try {
    // Encoded before the transaction opens, so a record that cannot be written as JSON never
    // reaches the database.
    encoded = json_text::write(Json(meta));
  } catch (const std::exception& e) {
    return failf("marshal document meta: {}", e.what());
  }
  auto stored = db_.Update([&](WriteTxn& txn) { return txn.Put(keys::DocMeta(meta.Collection, meta.ID), encoded); });
  if (!stored) return wrap(stored.error(), "put document meta " + pair_text(meta.Collection, meta.ID));
  // Must follow the committed write: a reader that saw the new revision earlier could list the old
  // records and take them for current.
  Changed();
  log::info("document meta stored", {{"collection", meta.Collection}, {"id", meta.ID}});
  return {};
}

Result<DocumentMeta> DocumentStore::Get(std::string_view collection, std::string_view id) {
  // Starts as "not found" and is replaced only when the key has a value. A missing record and one
  // that fails to decode thus both end up in found, while database errors come back through read.
  Result<DocumentMeta> found = fail(kDocumentMetaNotFound);
  auto read = db_.View([&](const ReadTxn& txn) -> Status {
    auto value = txn.Get(keys::DocMeta(collection, id));
    if (!value) return std::unexpected(value.error());
    if (*value) found = decode(**value);
    return {};
  });
  if (!read) return wrap(read.error(), "get document meta " + pair_text(collection, id));
  if (!found) return wrap(found.error(), "get document meta " + pair_text(collection, id));
  return found;
}

Status DocumentStore::SetEmbeddingModel(std::string_view collection, std::string_view id, std::string_view model) {
  // Reading and writing share one transaction, so no other write can slip in between and be lost.
  // An error returned from the lambda leaves the record as it was.
  auto updated = db_.Update([&](WriteTxn& txn) -> Status {
    const std::string key = keys::DocMeta(collection, id);
    auto value = txn.Get(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return fail(kDocumentMetaNotFound);
    auto record = decode(**value);
    if (!record) return std::unexpected(record.error());
    // The other fields go back as they were decoded; the record is encoded anew from DocumentMeta,
    // so JSON keys that type does not know are dropped.
    record->EmbeddingModel = model;
    try {
      return txn.Put(key, json_text::write(Json(*record)));
    } catch (const std::exception& e) {
      return failf("marshal document meta: {}", e.what());
    }
  });
  if (!updated) return wrap(updated.error(), "set embedding model of " + pair_text(collection, id));
  Changed();
  return {};
}

Result<std::vector<DocumentMeta>> DocumentStore::List(std::string_view collection) {
  std::vector<DocumentMeta> records;
  auto walked = db_.View([&](const ReadTxn& txn) {
    return txn.ScanPrefix(keys::DocMetaPrefix(collection), [&](std::string_view key, std::string_view value) {
      auto record = decode(value);
      if (record) {
        records.push_back(std::move(*record));
      } else {
        log::warn("skipping malformed document meta", {log::err(record.error()), {"key", std::string(key)}});
      }
      // Keeps the scan going, after a malformed record as well.
      return true;
    });
  });
  if (!walked) return wrap(walked.error(), "list document meta for " + quoteText(collection));
  return records;
}

Status DocumentStore::Delete(std::string_view collection, std::string_view id) {
  auto deleted = db_.Update([&](WriteTxn& txn) { return txn.Delete(keys::DocMeta(collection, id)); });
  if (!deleted) return wrap(deleted.error(), "delete document meta " + pair_text(collection, id));
  // The revision also grows when there was no such record, since that counts as success; at worst
  // a listing is refreshed needlessly.
  Changed();
  log::info("document meta deleted", {{"collection", std::string(collection)}, {"id", std::string(id)}});
  return {};
}

}  // namespace quenlo::rag
