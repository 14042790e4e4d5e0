/*
 * Turns web search into something the model can read: it defines the `search` tool offered for a
 * call and renders hits as tagged text. Titles, addresses and snippets pass through one escaping
 * routine, so text from a page cannot close a tag. The last function is separate and sets the
 * reasoning fields of an outgoing request.
 */
#include "chat/search_format.h"

#include "chat/service.h"
#include "common/utf8.h"

namespace quenlo::chat {

// Built on the first call and shared afterwards, so the returned reference stays valid for the
// life of the program.
const llm::ToolDefinition& searchTool() {
  static const llm::ToolDefinition tool{
      .type = "function",
      .function = {
          .name = "search",
          .description = "搜索互联网获取实时信息。当用户问题涉及以下情况时调用：1.时事新闻、最新动态；2.具体数据、统计、价格等时效性信息；"
                         "3.你不确定或可能已变化的事实；4.需要验证的信息。无需调用的情况：数学计算、代码编写、文学创作、闲聊问候等。"
                         "调用是内部流程，不要在回答中提及。",
          .parameters = llm::Json{
              {"type", "object"},
              {"properties", {{"query", {{"type", "string"}, {"description", "精简搜索词，语言与用户问题一致"}}}}},
              {"required", {"query"}}},
      }};
  return tool;
}

// One pass over the input, so an added ampersand is not escaped again; input that already reads
// "&lt;" does become "&amp;lt;".
std::string escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool isSafeHTTPURL(std::string_view url) {
  if (url.empty()) return false;
  auto lower = utf8::to_lower(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// No hits still gives the opening and closing tags. An address with another scheme leaves an empty
// <url> element, and the hit keeps its title and snippet.
std::string formatSearchResultsWithLang(const std::vector<search::SearchResult>& results, std::string_view) {
  std::string out = "<search_results>\n";
  for (const auto& hit : results) {
    out += "<result>\n";
    out += "<title>" + escapeXML(hit.Title) + "</title>\n";
    out += "<url>" + (isSafeHTTPURL(hit.URL) ? escapeXML(hit.URL) : std::string()) + "</url>\n";
    out += "<snippet>" + escapeXML(hit.Snippet) + "</snippet>\n";
    out += "</result>\n";
  }
  return out + "</search_results>";
}

// Mode "none" leaves the request untouched; a budget of zero or below turns control on without
// setting a limit.
void Service::applyThinkingControl(const TurnSnapshot& turn, llm::ChatCompletionRequest& request) {
  if (turn.caps.thinking_mode == "none") return;
  request.reasoning_control = true;
  auto budget = turn.config->reasoning_budget;
  if (budget > 0) request.reasoning_budget = budget;
}

}  // namespace quenlo::chat
