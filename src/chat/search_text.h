// How web search results are worded for the model: the closing instruction in the user's
// language, the length limit that keeps results from filling the context, and the test that
// sends programming questions to the "code" search category.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlo::chat {

inline constexpr std::string_view kNoSearchResultsText = "No results found. Use your own knowledge.";

// The sentence after the results: "zh" gives the Chinese one, anything else the English one.
std::string_view searchResultInstruction(std::string_view language);

// Results may take a ninth of the context (4096 tokens when `contextSize` is below 1), counted
// in characters: longer text keeps its first contextSize / 9 characters followed by "\n...".
std::string limitSearchText(std::string text, int64_t contextSize);

// Whether a query looks like a programming question: code tokens ("func ", "def ", "/*"…),
// technical words in English or Chinese, or more than five of the characters ( ) ; = { }.
bool isCodeRelated(std::string_view query);

}  // namespace quenlo::chat
