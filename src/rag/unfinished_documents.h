// Clean-up of uploads that were cut short. A document's chunks are stored batch by batch and
// its catalogue record last, so a program killed in between leaves chunks that no listed
// document owns: retrieval would still find them, and the user could never delete them.
#pragma once

#include "common/error.h"
#include "rag/document_store.h"
#include "rag/vector_store.h"

namespace quenlo::rag {

// Removes the chunks of every document without a catalogue record, in every collection; the
// number of documents removed. Run before uploads can start (a running upload has no record yet).
Result<int> RemoveUnfinishedDocuments(VectorStore& store, DocumentStore& documents);

}  // namespace quenlo::rag
