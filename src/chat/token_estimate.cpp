/*
 * Estimates token costs along two routes, one for stored messages and one for request messages.
 * Both count their text with estimateTextTokens, add fixed sums for media and finish with the same
 * per-message overhead. Stored attachments arrive as JSON text and are priced entry by entry, with
 * a keyword guess when that JSON does not have the expected shape. TokenCalibration is separate:
 * the estimators do not apply it, so a caller has to scale their result itself.
 */
#include "chat/token_estimate.h"

#include <algorithm>

#include "chat/text_util.h"
#include "common/utf8.h"

namespace quenlo::chat {
namespace {

// Setting bit 0x20 folds upper case onto lower case. The neighbours stay outside: '@' becomes
// 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'. Bytes from 0x80 up stay above 'z'.
bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int64_t countIfPresent(std::string_view text) { return text.empty() ? 0 : estimateTextTokens(text); }

// The floor matters only for a message that counted nothing: 0 + 10 is raised to 11, while 1 + 10
// is 11 already.
int64_t withMessageOverhead(int64_t tokens) { return std::max<int64_t>(tokens + kPerMessageTokens, 11); }

// The text of a request message: a text content, or the first text part of a list.
std::string textOf(const llm::ChatMessage& message) {
  if (auto text = std::get_if<std::string>(&message.content)) return *text;
  if (auto parts = std::get_if<std::vector<llm::ContentPart>>(&message.content)) {
    for (const auto& part : *parts) {
      if (part.type == "text") return part.text;
    }
  }
  if (auto raw = std::get_if<llm::Json>(&message.content); raw && raw->is_array()) {
    for (const auto& item : *raw) {
      // The first text item settles the result, even when its "text" is missing or no string;
      // later text items are not counted.
      if (item.is_object() && item.value("type", "") == "text") {
        auto text = item.find("text");
        return text != item.end() && text->is_string() ? text->get<std::string>() : "";
      }
    }
  }
  return {};
}

int64_t mediaTokensForType(std::string_view type) {
  if (type == "image_url") return kImageTokens;
  if (type == "input_audio") return kAudioTokens;
  return 0;
}

// Unlike textOf, this goes through the whole list, so three image parts cost 10500. The content
// holds one alternative at a time, so only one of the two branches can add anything.
int64_t mediaTokens(const llm::ChatMessage& message) {
  int64_t tokens = 0;
  if (auto parts = std::get_if<std::vector<llm::ContentPart>>(&message.content)) {
    for (const auto& part : *parts) tokens += mediaTokensForType(part.type);
  }
  if (auto raw = std::get_if<llm::Json>(&message.content); raw && raw->is_array()) {
    for (const auto& item : *raw) {
      if (item.is_object()) tokens += mediaTokensForType(item.value("type", ""));
    }
  }
  return tokens;
}

}  // namespace

std::string detectLanguage(std::string_view text) { return hasChineseCharacter(text) ? "zh" : "en"; }

// Each round consumes one run or one character and moves to its end. "Hello, 世界" costs 1 for the
// word, 1 for the comma, 0 for the blank and 2 for each Chinese character, 6 in all.
int64_t estimateTextTokens(std::string_view text) {
  int64_t tokens = 0;
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t run = at + 1;
    if (isAsciiLetter(lead)) {
      while (run < text.size() && isAsciiLetter(static_cast<unsigned char>(text[run]))) ++run;
      // Rounds up: 8 letters give 15 / 8 = 1 token, 9 letters give 16 / 8 = 2.
      tokens += static_cast<int64_t>((run - at + kLettersPerToken - 1) / kLettersPerToken);
    } else if (isAsciiSpace(lead)) {
      while (run < text.size() && isAsciiSpace(static_cast<unsigned char>(text[run]))) ++run;
      // Only a lone ' ' with something after it is free; a trailing blank, a single tab or
      // newline, or two blanks cost 1.
      const bool wordBlank = run - at == 1 && lead == ' ' && run < text.size();
      tokens += wordBlank ? 0 : 1;
    } else if (lead < 0x80) {
      tokens += 1;  // a digit, a punctuation mark, a symbol
    } else {
      const CodePoint character = codePointAt(text, at);
      // The size is at least 1 even for a malformed byte, so the loop always advances.
      run = at + character.size;
      tokens += isChineseCodePoint(character.value) ? kChineseCharacterTokens : 1;
    }
    at = run;
  }
  return tokens;
}

int64_t estimateMessageTokens(const store::Message* message) {
  if (message == nullptr) return 0;
  int64_t tokens = countIfPresent(message->Content) + countIfPresent(message->ToolCalls) +
                   countIfPresent(message->SearchResults) + countIfPresent(message->ThinkingContent);
  if (!message->Images.empty()) {
    // One image per comma-separated entry (a data URL holds a comma of its own).
    auto commas = std::count(message->Images.begin(), message->Images.end(), ',');
    tokens += kImageTokens * (commas + 1);
  }
  tokens += estimateAttachmentTokensFromJSON(message->Attachments);
  return withMessageOverhead(tokens);
}

int64_t estimateChatMessageTokens(const llm::ChatMessage& message) {
  auto text = textOf(message);
  int64_t tokens = countIfPresent(text) + mediaTokens(message);
  // A call is counted as the text of its JSON form, so quotes and braces add tokens as well.
  for (const auto& call : message.tool_calls) tokens += estimateTextTokens(llm::Json(call).dump());
  return withMessageOverhead(tokens);
}

int64_t estimateMessagesTokens(const std::vector<llm::ChatMessage>& messages) {
  int64_t total = 0;
  for (const auto& message : messages) total += estimateChatMessageTokens(message);
  return total;
}

int64_t TokenCalibration::apply(int64_t estimate) const {
  // Also keeps the division below from a zero divisor.
  if (promptTokens <= 0 || estimatedTokens <= 0) return estimate;
  // Counts of 1500 against 1000 give 1.5, so an estimate of 500 becomes 750; 9000 against 1000
  // would be 9 and is held at 3.
  const double ratio = std::clamp(static_cast<double>(promptTokens) / static_cast<double>(estimatedTokens), kMinRatio,
                                  kMaxRatio);
  return static_cast<int64_t>(static_cast<double>(estimate) * ratio);
}

int64_t EstimateAttachmentTokensWithData(std::string_view type, std::string_view data) {
  auto kind = utf8::to_lower(type);
  if (kind == "text") return data.empty() ? 0 : estimateTextTokens(data) + kDocumentAttachmentExtra;
  if (kind == "pdf") {
    if (data.empty()) return 0;
    // Treats the data as base64, four characters for three bytes, then takes 1.5 tokens per four
    // bytes: 4000 characters give 3000 bytes, 750 units, 1125 tokens, and 1145 with the extra.
    int64_t decodedBytes = static_cast<int64_t>(data.size()) * 3 / 4;
    return decodedBytes / 4 * 3 / 2 + kDocumentAttachmentExtra;
  }
  if (kind == "audio") return kAudioTokens;
  if (kind == "image") return kImageTokens;
  if (kind == "video") return kVideoTokens;
  return 0;
}

int64_t estimateAttachmentTokensFromJSON(const std::string& attachmentsText) {
  if (attachmentsText.empty()) return 0;
  try {
    auto parsed = llm::Json::parse(attachmentsText);
    if (parsed.is_array()) {
      int64_t tokens = 0;
      for (const auto& item : parsed) {
        // Caught below like a parse error, so one bad entry discards the sum so far and the whole
        // text is guessed by keyword.
        if (!item.is_object()) throw llm::Json::other_error::create(501, "attachment is not an object", &item);
        tokens += EstimateAttachmentTokensWithData(item.value("type", ""), item.value("data", ""));
      }
      return tokens;
    }
    if (parsed.is_null()) return 0;
  } catch (const llm::Json::exception&) {
  }
  // Reached by unparsable text and by JSON that is neither a list of objects nor null. The first
  // keyword found wins, once for the whole text: a bare object {"type":"image"} costs 3500.
  auto lower = utf8::to_lower(attachmentsText);
  if (lower.find("video") != std::string::npos) return kVideoTokens;
  if (lower.find("audio") != std::string::npos) return kAudioTokens;
  if (lower.find("image") != std::string::npos) return kImageTokens;
  return kUnknownAttachmentTokens;
}

}  // namespace quenlo::chat
