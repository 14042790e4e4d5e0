// Token estimates made without asking the engine, coarse but cheap enough for every message of
// every request, fixed sums for media, 10 more per message. A text is counted piece by piece, as
// the tokenizers of today's models cut it: a Chinese character 2 tokens, a run of ASCII letters
// a token per 8 letters (most words are one token), a digit, punctuation mark, symbol or other
// character one token each, a run of whitespace one token unless it is the single blank before
// a word. Measured against a real engine's tokenizer, English, Chinese and mixed texts stay
// within a quarter of the real count; one rule for the whole text (every character of a text
// with one Chinese character counted as Chinese) was off by up to six times.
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

inline constexpr int64_t kChineseCharacterTokens = 2;
inline constexpr size_t kLettersPerToken = 8;

// "zh" when the text holds a Chinese character, else "en".
std::string detectLanguage(std::string_view text);
int64_t estimateTextTokens(std::string_view text);

int64_t estimateMessageTokens(const store::Message* message);
int64_t estimateChatMessageTokens(const llm::ChatMessage& message);
int64_t estimateMessagesTokens(const std::vector<llm::ChatMessage>& messages);

// The engine's count of the last prompt beside our estimate of it. It scales later estimates in
// both directions, by at most kMaxRatio up and kMinRatio down: a ratio beyond them says more
// about that one request (a large image, a cut answer) than about the estimate.
struct TokenCalibration {
  static constexpr double kMinRatio = 0.5;
  static constexpr double kMaxRatio = 3;
  int64_t promptTokens = 0;
  int64_t estimatedTokens = 0;

  // `estimate` as the engine would count it; unchanged before any count is known.
  int64_t apply(int64_t estimate) const;
};

int64_t EstimateAttachmentTokensWithData(std::string_view type, std::string_view data);
int64_t estimateAttachmentTokensFromJSON(const std::string& attachmentsText);

}  // namespace quenlo::chat
