// What every search provider answers with, and the interface the chain calls. A hit's JSON
// form is what the window receives and what is stored with a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace quenlo::search {

// One hit. Texts are plain text (no markup) and valid UTF-8.
struct SearchResult {
  std::string Title;
  std::string URL;         // absolute address of the hit
  std::string Snippet;     // may be empty
  std::string RawContent;  // full page text; no provider fills it today
  double Score = 0;        // as the provider gives it; the page scrapers use fixed values

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// JSON keys title, url, snippet, raw_content (left out when empty), score (left out when 0).
template <typename Json>
void to_json(Json& json, const SearchResult& result) {
  json = Json::object();
  json["title"] = result.Title;
  json["url"] = result.URL;
  json["snippet"] = result.Snippet;
  if (!result.RawContent.empty()) json["raw_content"] = result.RawContent;
  if (result.Score != 0) json["score"] = result.Score;
}

// The answer of one provider or of the whole chain.
struct SearchResponse {
  std::vector<SearchResult> Results;  // in provider order
  std::string Answer;                 // a ready-made answer (Tavily), else empty
  std::string Error;                  // set only by the chain when no provider succeeded
  std::string Engine;                 // Name() of the provider that answered, or "none"
};

// Only Tavily reads these; the other providers ignore them.
struct SearchOpts {
  int MaxResults = 0;  // hits wanted; zero or less lets the provider choose
  bool IncludeAnswer = false;
  bool IncludeRawContent = false;
};

// A search provider. Implementations keep no state between calls and are safe to call from
// several threads at once.
class Provider {
 public:
  virtual ~Provider() = default;
  // Short name used in logs, error texts and as SearchResponse::Engine.
  virtual std::string_view Name() const = 0;
  virtual Result<SearchResponse> Search(const Context& ctx, std::string_view query) const = 0;
  virtual Result<SearchResponse> SearchWithOpts(const Context& ctx, std::string_view query,
                                                const SearchOpts& opts) const = 0;
};

}  // namespace quenlo::search
