// The stored form of a knowledge base: which key holds what, and how the values are encoded.
// Other programs' tools may read these files, so every byte here is fixed:
//   collection:<name>                12 bytes: dimension (int32 LE), vector count (int64 LE)
//   vector:<name>:<chunk ID>         dimension × 8 bytes, IEEE 754 doubles, little-endian
//   chunk:<name>:<chunk ID>          the chunk's text, UTF-8
//   chunkmeta:<name>:<chunk ID>      JSON object of text values, keys sorted
//   docmeta:<name>:<document ID>     the document's catalogue record, JSON
//   hnsw:<name>                      never written; removed with its collection
// Chunk IDs are "<document ID>_<six-digit number>", so a document's keys share the prefix
// "<document ID>_".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenlo::rag::keys {

std::string Collection(std::string_view name);
inline constexpr std::string_view kCollectionPrefix = "collection:";
std::string Hnsw(std::string_view name);

std::string Vector(std::string_view collection, std::string_view chunk_id);
std::string VectorPrefix(std::string_view collection);
std::string Chunk(std::string_view collection, std::string_view chunk_id);
std::string ChunkPrefix(std::string_view collection);
inline constexpr std::string_view kAllChunksPrefix = "chunk:";
std::string ChunkMeta(std::string_view collection, std::string_view chunk_id);
std::string ChunkMetaPrefix(std::string_view collection);
std::string DocMeta(std::string_view collection, std::string_view document_id);
std::string DocMetaPrefix(std::string_view collection);

// The keys of one document's chunks begin with this after their collection prefix.
std::string DocumentChunkPrefix(std::string_view document_id);

}  // namespace quenlo::rag::keys

namespace quenlo::rag {

struct CollectionRecord {
  int32_t dim = 0;
  int64_t count = 0;
};

std::string EncodeCollectionRecord(const CollectionRecord& record);
// Fails unless `bytes` is exactly 12 bytes long.
Result<CollectionRecord> DecodeCollectionRecord(std::string_view bytes);

std::string EncodeVector(std::span<const double> vector);
// Appends the `dim` doubles of `bytes` to `out`; fails unless `bytes` is exactly 8 × dim long.
Status DecodeVectorInto(std::string_view bytes, int32_t dim, std::vector<double>& out);

using ChunkMetadata = std::map<std::string, std::string>;
std::string EncodeChunkMeta(const ChunkMetadata& metadata);
// Fails unless `json` is an object whose values are all strings.
Result<ChunkMetadata> DecodeChunkMeta(std::string_view json);

}  // namespace quenlo::rag
