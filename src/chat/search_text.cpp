/*
 * Prepares web search text for the prompt and decides whether a query counts as a programming
 * question. The decision runs from cheap token lists to a punctuation count and stops at the first
 * match. Length is measured in code points, so a cut does not split a multi-byte character. The
 * functions share only constant tables and can be called in any order.
 */
#include "chat/search_text.h"

#include <algorithm>
#include <array>

#include "chat/context_fit.h"
#include "chat/text_util.h"
#include "common/utf8.h"

namespace quenlo::chat {
namespace {

// Matched case-sensitively: code as written.
constexpr std::array<std::string_view, 28> kCodeTokens = {
    "func ", "func(", "def ", "class ", "import ", "from ", "package ", "var ", "let ", "const ",
    "struct ", "interface ", "return ", "if ", "for ", "while ", "switch ", "try ", "catch ",
    "public ", "private ", "protected ", "static ", "void ", "#{", "/*", "/**", "*/"};

// Matched against the lower-cased query.
constexpr std::array<std::string_view, 50> kTechnicalWords = {
    "python", "java", "go ", "golang", "rust", "c++", "c#", "javascript", "js ", "typescript",
    "ts ", "code", "function", "debug", "error", "bug", "programming", "algorithm",
    "data structure", "api", "sdk", "library", "framework", "dependency", "package", "module",
    "class", "object", "interface", "code review", "refactor", "database", "sql ", "query",
    "optimization", "docker", "kubernetes", "k8s", "compile", "build", "run", "test", "debugging",
    "troubleshoot", "fix", "crash", "exception", "web", "comparison", "python web"};

// Matched against the query as typed; Latin entries here find lower case only, and the lower-cased
// English pass covers their capitals.
constexpr std::array<std::string_view, 35> kChineseTechnicalWords = {
    "代码", "函数", "调试", "错误", "编程", "程序", "算法", "数据结构", "api", "sdk", "库", "框架",
    "依赖", "包", "模块", "类", "对象", "接口", "代码审查", "重构", "数据库", "编译", "构建", "运行",
    "测试", "报错", "bug", "微服务", "架构", "设计模式", "优化", "性能", "排障", "写代码", "项目仓库"};

constexpr std::string_view kCodePunctuation = "();={}";
constexpr size_t kCodePunctuationThreshold = 5;

// Plain substring search without word boundaries: the trailing space in "go " is what keeps "good"
// from matching.
template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

}  // namespace

std::string_view searchResultInstruction(std::string_view language) {
  if (language == "zh") return "\n请仅基于以上信息回答用户的问题，无法确认时明确说明，不要使用[1][2]等编号引用格式。";
  return "\nAnswer the user's question based strictly on the above information. If you cannot confirm, "
         "state it clearly. Do not use numbered citation formats like [1][2].";
}

// Each character is weighed as three units against a third of the context. With 4096 the budget is
// 1365 and `keep` is 455: 455 characters weigh 1365 and pass whole, while 456 weigh 1368 and are
// cut to 455. The added "\n..." comes on top of that limit. Both divisions round down, so a
// context of 1 or 2 keeps no characters of a non-empty text.
std::string limitSearchText(std::string text, int64_t contextSize) {
  if (contextSize < 1) contextSize = kDefaultContextSize;
  const auto budget = static_cast<size_t>(contextSize / 3);
  const auto keep = budget / 3;
  if (3 * utf8::count_code_points(text) <= budget) return text;
  std::string cut(firstCodePoints(text, keep));
  cut += "\n...";
  return cut;
}

bool isCodeRelated(std::string_view query) {
  if (containsAny(query, kCodeTokens)) return true;
  if (containsAny(std::string_view(utf8::to_lower(query)), kTechnicalWords)) return true;
  if (containsAny(query, kChineseTechnicalWords)) return true;
  // Catches code without a known word: "f(a); g(b);" has six of these characters and passes the
  // threshold of five.
  auto punctuation = std::ranges::count_if(query, [](char c) { return kCodePunctuation.find(c) != std::string_view::npos; });
  return static_cast<size_t>(punctuation) > kCodePunctuationThreshold;
}

}  // namespace quenlo::chat
