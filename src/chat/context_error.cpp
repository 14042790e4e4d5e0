#include "chat/context_error.h"

#include <array>
#include <charconv>
#include <string_view>

namespace quenlo::chat {
namespace {

constexpr std::array<std::string_view, 3> kOverflowPhrases = {
    "exceed_context_size_error", "exceeds available context size", "context size exceeded"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isKeySeparator(char c) {
  return c == '"' || c == ':' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The digits at `pos` as a number; 0 when there are none or they do not fit.
int64_t numberAt(std::string_view text, size_t pos, size_t* end = nullptr) {
  size_t stop = pos;
  while (stop < text.size() && isDigit(text[stop])) ++stop;
  if (end) *end = stop;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + stop, value);
  return ec == std::errc() ? value : 0;
}

// The number after `key` and one or more separators (quote, blank, colon, equals sign): the
// first occurrence of the key that has one.
int64_t keyedNumber(std::string_view text, std::string_view key) {
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    size_t pos = at + key.size();
    size_t separators = pos;
    while (separators < text.size() && isKeySeparator(text[separators])) ++separators;
    if (separators > pos && separators < text.size() && isDigit(text[separators])) {
      return numberAt(text, separators);
    }
  }
  return 0;
}

// The number in "<prefix>(N tokens)", e.g. "request (2130 tokens)".
int64_t parenthesisedTokens(std::string_view text, std::string_view prefix) {
  for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    size_t pos = at + prefix.size();
    size_t end = pos;
    if (pos >= text.size() || !isDigit(text[pos])) continue;
    int64_t value = numberAt(text, pos, &end);
    if (text.substr(end).starts_with(" tokens)")) return value;
  }
  return 0;
}

}  // namespace

std::optional<ExceedContextInfo> ParseExceedContextError(const Error* error) {
  if (error == nullptr) return std::nullopt;
  std::string_view text = error->message();
  bool overflow = false;
  for (auto phrase : kOverflowPhrases) overflow = overflow || text.find(phrase) != std::string_view::npos;
  if (!overflow) return std::nullopt;

  ExceedContextInfo info{.Exceeded = true};
  info.PromptTokens = keyedNumber(text, "n_prompt_tokens");
  info.ContextSize = keyedNumber(text, "n_ctx");
  if (info.PromptTokens == 0) info.PromptTokens = parenthesisedTokens(text, "request (");
  if (info.ContextSize == 0) info.ContextSize = parenthesisedTokens(text, "available context size (");
  return info;
}

}  // namespace quenlo::chat
