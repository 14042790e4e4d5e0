// Keys and value encodings of the stored knowledge base (layout in key_layout.h).
#include "rag/key_layout.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace quenlo::rag {
namespace keys {

std::string Collection(std::string_view name) { return fmt::format("collection:{}", name); }
std::string Hnsw(std::string_view name) { return fmt::format("hnsw:{}", name); }

std::string Vector(std::string_view collection, std::string_view chunk_id) {
  return fmt::format("vector:{}:{}", collection, chunk_id);
}
// The closing colon keeps a scan over collection "docs" from picking up the keys of "docs2".
std::string VectorPrefix(std::string_view collection) {
  return fmt::format("vector:{}:", collection);
}
std::string Chunk(std::string_view collection, std::string_view chunk_id) {
  return fmt::format("chunk:{}:{}", collection, chunk_id);
}
std::string ChunkPrefix(std::string_view collection) {
  return fmt::format("chunk:{}:", collection);
}
std::string ChunkMeta(std::string_view collection, std::string_view chunk_id) {
  return fmt::format("chunkmeta:{}:{}", collection, chunk_id);
}
std::string ChunkMetaPrefix(std::string_view collection) {
  return fmt::format("chunkmeta:{}:", collection);
}
std::string DocMeta(std::string_view collection, std::string_view document_id) {
  return fmt::format("docmeta:{}:{}", collection, document_id);
}
std::string DocMetaPrefix(std::string_view collection) {
  return fmt::format("docmeta:{}:", collection);
}
// The start of a chunk ID, not of a stored key: "report" gives "report_", which fits "report_3"
// but not "report2_3".
std::string DocumentChunkPrefix(std::string_view document_id) {
  return fmt::format("{}_", document_id);
}

}  // namespace keys

namespace {

// Fixed-width little-endian integers, whatever the host's byte order.
template <typename T>
void AppendLE(std::string& out, T value) {
  // Low byte first: an int32_t of 258 becomes 02 01 00 00. The unsigned copy carries the bit
  // pattern of a negative value, so -1 is written as FF in each byte.
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

template <typename T>
T ReadLE(const char* bytes) {
  std::make_unsigned_t<T> bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended where char
    // is signed, which would set bits that belong to later bytes.
    bits |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return static_cast<T>(bits);
}

// 4 bytes for dim and 8 for count, without padding.
constexpr size_t kCollectionRecordSize = 12;

}  // namespace

// The widths written follow the field types, so these must keep matching the int32_t and int64_t
// that DecodeCollectionRecord reads.
std::string EncodeCollectionRecord(const CollectionRecord& record) {
  std::string out;
  out.reserve(kCollectionRecordSize);
  AppendLE(out, record.dim);
  AppendLE(out, record.count);
  return out;
}

Result<CollectionRecord> DecodeCollectionRecord(std::string_view bytes) {
  // The size is checked first because ReadLE has no bounds check of its own.
  if (bytes.size() != kCollectionRecordSize) {
    return failf("collection record: expected {} bytes, got {}", kCollectionRecordSize,
                 bytes.size());
  }
  return CollectionRecord{ReadLE<int32_t>(bytes.data()), ReadLE<int64_t>(bytes.data() + 4)};
}

// Both branches yield the same bytes, so stored vectors do not depend on the host's byte order.
// The length is not recorded: 3 values give 24 plain bytes, and the reader must bring the
// dimension.
std::string EncodeVector(std::span<const double> vector) {
  std::string out(vector.size() * sizeof(double), '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), vector.data(), out.size());
  } else {
    out.clear();
    for (double v : vector) AppendLE(out, std::bit_cast<uint64_t>(v));
  }
  return out;
}

Status DecodeVectorInto(std::string_view bytes, int32_t dim, std::vector<double>& out) {
  size_t expected = static_cast<size_t>(dim) * sizeof(double);
  // A negative dim would turn into a huge expected size, hence its own test before any resizing.
  if (dim < 0 || bytes.size() != expected) {
    return failf("expected {} bytes, got {}", expected, bytes.size());
  }
  // Appends after what `out` already holds, so several vectors can be packed into one buffer; a
  // size error leaves `out` untouched.
  size_t start = out.size();
  out.resize(start + dim);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + start, bytes.data(), expected);
  } else {
    for (int32_t i = 0; i < dim; ++i) {
      out[start + i] = std::bit_cast<double>(ReadLE<uint64_t>(bytes.data() + 8 * i));
    }
  }
  return {};
}

std::string EncodeChunkMeta(const ChunkMetadata& metadata) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : metadata) object[key] = value;  // map order: sorted keys
  return json_text::write(object);
}

Result<ChunkMetadata> DecodeChunkMeta(std::string_view json) {
  // The false turns exceptions off, so malformed text comes back as a discarded value instead of
  // throwing.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return fail("chunk metadata is not a JSON object");
  ChunkMetadata metadata;
  for (const auto& [key, value] : parsed.items()) {
    // One value that is not a string rejects the whole record, and the pairs read before it are
    // dropped.
    if (!value.is_string()) return failf("chunk metadata {}: not a text value", key);
    metadata[key] = value.get<std::string>();
  }
  return metadata;
}

}  // namespace quenlo::rag
