// Token estimates made without asking the engine, coarse but cheap enough for every message of
// every request: Chinese text 2 tokens per character plus 1, other text 1 token per 3 bytes,
// fixed sums for media, 10 more per message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/wire_types.h"
#include "store/records.h"

namespace quenlo::chat {

inline constexpr int64_t kImageTokens = 3500;
inline constexpr int64_t kAudioTokens = 500;
inline constexpr int64_t kVideoTokens = 5000;
inline constexpr int64_t kUnknownAttachmentTokens = 1500;
inline constexpr int64_t kDocumentAttachmentExtra = 20;
inline constexpr int64_t kPerMessageTokens = 10;

// "zh" when the text holds a Chinese character, else "en".
std::string detectLanguage(std::string_view text);
int64_t estimateTokensByLang(std::string_view text, std::string_view language);

int64_t estimateMessageTokens(const store::Message* message);
int64_t estimateChatMessageTokens(const llm::ChatMessage& message);
int64_t estimateMessagesTokens(const std::vector<llm::ChatMessage>& messages);

int64_t EstimateAttachmentTokensWithData(std::string_view type, std::string_view data);
int64_t estimateAttachmentTokensFromJSON(const std::string& attachmentsText);

}  // namespace quenlo::chat
