/*
 * Decides which documents of a collection carry vectors of another model, and remembers the answer
 * per collection with the model and catalogue revision it was worked out from. Of returns the
 * remembered set while both still match and otherwise hands over to WorkOut, which lists the
 * catalogue and replaces the entry. The mutex covers the map but not the listing, so two queries
 * may work out the same set at once and the later one's entry stays.
 */
#include "rag/stale_documents.h"

#include "common/log.h"

namespace quenlo::rag {

bool IsStaleEmbedding(const DocumentMeta& meta, std::string_view model) {
  return !model.empty() && !meta.EmbeddingModel.empty() && meta.EmbeddingModel != model;
}

DocumentIDs StaleDocumentIDs(const std::vector<DocumentMeta>& records, std::string_view model) {
  DocumentIDs ids;
  for (const auto& record : records) {
    if (IsStaleEmbedding(record, model)) ids.insert(record.ID);
  }
  return ids;
}

std::shared_ptr<const DocumentIDs> StaleDocuments::Of(std::string_view collection, std::string_view model) {
  {
    std::lock_guard lock(mutex_);
    auto known = known_.find(collection);
    if (known != known_.end() && known->second.model == model && known->second.revision == documents_->Revision()) {
      // The shared pointer keeps this set alive for the caller even if another query replaces the
      // entry meanwhile.
      return known->second.ids;
    }
  }
  return WorkOut(collection, model);
}

// The revision is read before listing: a change made while the list is read leaves a revision
// behind the catalogue's, so the next query works the set out again.
std::shared_ptr<const DocumentIDs> StaleDocuments::WorkOut(std::string_view collection, std::string_view model) {
  const uint64_t revision = documents_->Revision();
  auto records = documents_->List(collection);
  if (!records) {
    log::warn("[rag] cannot tell which documents another model embedded",
              {log::err(records.error()), {"collection", collection}});
    // Nothing is remembered after a failed listing, so the next query tries again.
    return std::make_shared<const DocumentIDs>();
  }
  auto ids = std::make_shared<const DocumentIDs>(StaleDocumentIDs(*records, model));
  bool differs = false;
  {
    std::lock_guard lock(mutex_);
    auto [known, added] = known_.try_emplace(std::string(collection));
    // A fresh entry has no set yet, so added must be tested before the old set is dereferenced.
    differs = added || known->second.model != model || *known->second.ids != *ids;
    known->second = {std::string(model), revision, ids};
  }
  if (differs && !ids->empty()) {
    log::info("[rag] documents embedded by another model are searched by keyword only",
              {{"collection", collection}, {"model", model}, {"documents", ids->size()}});
  }
  return ids;
}

}  // namespace quenlo::rag
