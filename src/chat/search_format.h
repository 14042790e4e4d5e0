// How web search reaches the model: the `search` tool it may call, and the hits shown to it as
// escaped XML-like text (only http and https addresses are shown).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/wire_types.h"
#include "search/types.h"

namespace quenlo::chat {

const llm::ToolDefinition& searchTool();

// `language` is accepted for the callers' sake and does not change the format.
std::string formatSearchResultsWithLang(const std::vector<search::SearchResult>& results, std::string_view language);

std::string escapeXML(std::string_view text);
bool isSafeHTTPURL(std::string_view url);

}  // namespace quenlo::chat
