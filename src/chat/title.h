// The title a new conversation gets from its first question.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::chat {

inline constexpr std::string_view kNewConversationTitle = "新对话";

// The question itself when short; otherwise cut at a blank or punctuation near 50 characters
// and ended with "…"; "新对话" for a text without letters, digits or Chinese characters.
std::string generateConversationTitle(std::string_view text);

}  // namespace quenlo::chat
