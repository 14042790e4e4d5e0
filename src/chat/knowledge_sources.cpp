/*
 * Converts search hits into the sources kept with an answer, and those sources to and from their
 * stored JSON text. knowledgeSourcesOf fills each source from the hit's metadata, with the parts
 * of the chunk ID as fallback. to_json and parseKnowledgeSources have to agree on the key names; a
 * key that differs would silently read back as its default.
 */
#include "chat/knowledge_sources.h"

#include <charconv>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace quenlo::chat {
namespace {

using Json = nlohmann::ordered_json;

// A missing key and an empty value look the same to the callers, which then use their fallback.
std::string metadataOf(const rag::HybridSearchResult& hit, const std::string& key) {
  auto found = hit.Metadata.find(key);
  return found == hit.Metadata.end() ? std::string() : found->second;
}

// The chunk's own metadata where it has it, its ID's parts otherwise.
int64_t chunkIndexOf(const rag::HybridSearchResult& hit) {
  const std::string stored = metadataOf(hit, "chunk_idx");
  int64_t index = 0;
  auto [end, error] = std::from_chars(stored.data(), stored.data() + stored.size(), index);
  // The whole text must be a number: "12" is taken, while "12a", an empty text or a value too
  // large for 64 bits falls back to the chunk ID.
  if (error == std::errc() && end == stored.data() + stored.size() && !stored.empty()) return index;
  return rag::ParseChunkID(hit.ID).chunkIdx;
}

// A member of the wrong type gives the fallback, where a plain get would throw. Numbers are
// converted to T, so 3.7 read as an integer gives 3.
template <typename T>
T memberOr(const Json& object, const char* key, T fallback) {
  auto found = object.find(key);
  if (found == object.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return found->is_string() ? found->template get<std::string>() : fallback;
  } else {
    return found->is_number() ? found->template get<T>() : fallback;
  }
}

}  // namespace

std::vector<KnowledgeSource> knowledgeSourcesOf(std::string_view knowledgeBase,
                                                const std::vector<rag::HybridSearchResult>& hits) {
  std::vector<KnowledgeSource> sources;
  sources.reserve(hits.size());
  // One source per hit in the order of the hits, because the position decides the reference
  // number.
  for (const auto& hit : hits) {
    std::string documentID = metadataOf(hit, "doc_id");
    if (documentID.empty()) documentID = rag::ParseChunkID(hit.ID).docID;
    sources.push_back({.KnowledgeBase = std::string(knowledgeBase),
                       .DocumentID = std::move(documentID),
                       .DocumentName = metadataOf(hit, "source"),
                       .ChunkIndex = chunkIndexOf(hit),
                       .Score = hit.Score,
                       .Text = hit.ChunkContent});
  }
  return sources;
}

void to_json(Json& j, const KnowledgeSource& source) {
  j = Json{{"knowledge_base", source.KnowledgeBase}, {"document_id", source.DocumentID},
           {"document_name", source.DocumentName},   {"chunk_index", source.ChunkIndex},
           {"score", source.Score},                  {"text", source.Text}};
}

std::string knowledgeSourcesJSON(const std::vector<KnowledgeSource>& sources) {
  return sources.empty() ? std::string() : json_text::write(Json(sources));
}

std::vector<KnowledgeSource> parseKnowledgeSources(std::string_view stored) {
  // With exceptions off, unreadable text parses to a discarded value, which is not an array. The
  // empty text that stands for no sources takes this way too.
  auto list = Json::parse(stored, nullptr, false);
  if (!list.is_array()) return {};
  std::vector<KnowledgeSource> sources;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    sources.push_back({.KnowledgeBase = memberOr<std::string>(entry, "knowledge_base", ""),
                       .DocumentID = memberOr<std::string>(entry, "document_id", ""),
                       .DocumentName = memberOr<std::string>(entry, "document_name", ""),
                       .ChunkIndex = memberOr<int64_t>(entry, "chunk_index", 0),
                       .Score = memberOr<double>(entry, "score", 0.0),
                       .Text = memberOr<std::string>(entry, "text", "")});
  }
  return sources;
}

}  // namespace quenlo::chat
