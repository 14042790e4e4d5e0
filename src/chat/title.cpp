/*
 * Turns a question into a title by trimming it, rejecting text with nothing title-worthy in it and
 * shortening what exceeds 50 code points. Lengths are counted in code points but cuts use their
 * byte offsets, so a multi-byte character is never split.
 */
#include "chat/title.h"

#include <algorithm>
#include <array>

#include "chat/text_util.h"

namespace quenlo::chat {
namespace {

constexpr size_t kMaxTitleCodePoints = 50;
constexpr size_t kEarliestCut = 40;

bool isTitleWorthy(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
         (cp >= 0x4E00 && cp <= 0x9FFF);
}

bool isCutCharacter(char32_t cp) {
  static constexpr std::array<char32_t, 15> kCuts = {U'\t', U'\n', U' ', U'!', U',', U'.', U':', U';',
                                                     U'?', U'。', U'！', U'，', U'：', U'；', U'？'};
  return std::find(kCuts.begin(), kCuts.end(), cp) != kCuts.end();
}

}  // namespace

std::string generateConversationTitle(std::string_view text) {
  auto trimmed = trimSpace(text);
  auto points = codePoints(trimmed);
  if (std::none_of(points.begin(), points.end(), [](const CodePoint& cp) { return isTitleWorthy(cp.value); })) {
    return std::string(kNewConversationTitle);
  }
  if (points.size() <= kMaxTitleCodePoints) return std::string(trimmed);

  size_t cut = kMaxTitleCodePoints;
  // Index 50 exists, since shorter texts have returned above. Searching backwards keeps the title
  // long: with a cut character at 45 and none from 46 to 50, points 0 to 44 remain.
  for (size_t j = kMaxTitleCodePoints; j >= kEarliestCut; --j) {
    if (isCutCharacter(points[j].value)) {
      cut = j;
      break;
    }
  }
  auto head = trimSpace(trimmed.substr(0, points[cut].offset));
  if (head.empty()) head = trimmed.substr(0, points[kMaxTitleCodePoints].offset);
  return std::string(head) + "…";
}

}  // namespace quenlo::chat
