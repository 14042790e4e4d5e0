/*
 * Turns a stored conversation into one text in the format asked for. Service::ExportConversation
 * loads the conversation and its messages, drops the tool-step messages and hands the rest to
 * exportAs, which picks the writer by name. The writers share no state and only build a string
 * from records already read, so error results come from the store or from an unknown format name.
 * Markdown and JSON also carry the tool calls and knowledge sources parsed from each message;
 * plain text and CSV keep to the message text.
 */
#include "chat/export.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/knowledge_sources.h"
#include "chat/tool_box.h"
#include "chat/service.h"
#include "common/json_text.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "store/store.h"

namespace quenlo::chat {
namespace {

// Only two labels exist: a role other than "assistant" is shown as the user's.
std::string roleLabel(const std::string& role) { return role == "assistant" ? "助手" : "用户"; }

// The search resumes behind the inserted text, so doubling a quote does not find its own output
// again. `from` must not be empty, as an empty text matches at any position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A Markdown quote of `text`, line by line.
std::string quotedLines(std::string_view text) {
  std::string out;
  // Cuts one line off the front per round: "a\n\nb" gives "> a", ">" and "> b". A blank line keeps
  // its mark so the quote stays one block, and a final newline adds no extra line.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += line.empty() ? ">\n" : fmt::format("> {}\n", line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

// Each reference under its number, its text quoted line by line.
std::string knowledgeSourcesMarkdown(const std::vector<KnowledgeSource>& sources) {
  if (sources.empty()) return "";
  std::string out = "### 知识库来源\n\n";
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& source = sources[i];
    const std::string name = source.DocumentName.empty() ? source.DocumentID : source.DocumentName;
    // Both numbers are shown counting from 1: the first source is [1], and chunk index 0 reads as
    // 1.
    out += fmt::format("[{}] {}（{} · 分块 {}）\n\n", i + 1, name, source.KnowledgeBase, source.ChunkIndex + 1);
    // The blank line ends the quote; without it Markdown would take the next text as its
    // continuation.
    out += quotedLines(source.Text) + "\n";
  }
  return out;
}

// The tool calls of an answer, each with its arguments and what the model was told.
std::string toolStepsMarkdown(const std::vector<ToolStep>& steps) {
  if (steps.empty()) return "";
  std::string out = "### 工具调用\n\n";
  for (const auto& step : steps) {
    const std::string name = step.server.empty() ? step.tool : step.server + " / " + step.tool;
    out += fmt::format("- **{}**（{}，{} ms）\n\n", name, step.state, step.durationMs);
    // A string is written as it stands, since dump would wrap it in quotes and escape its content;
    // other JSON is indented by two.
    const std::string arguments = step.arguments.is_string() ? step.arguments.get<std::string>() : step.arguments.dump(2);
    out += "```json\n" + arguments + "\n```\n\n";
    out += quotedLines(step.result) + "\n";
  }
  return out;
}

}  // namespace

std::string exportMarkdown(const store::Conversation& conversation, const std::vector<store::Message>& messages) {
  std::string out = "# " + conversation.Title + "\n\n";
  for (const auto& message : messages) {
    out += "## " + roleLabel(message.Role) + "\n\n" + message.Content + "\n\n";
    out += toolStepsMarkdown(parseToolSteps(message.ToolSteps));
    out += knowledgeSourcesMarkdown(parseKnowledgeSources(message.KnowledgeSources));
  }
  return out;
}

std::string exportPlainText(const store::Conversation& conversation, const std::vector<store::Message>& messages) {
  std::string out = conversation.Title + "\n\n";
  for (const auto& message : messages) out += "[" + roleLabel(message.Role) + "]\n\n" + message.Content + "\n\n";
  return out;
}

// Optional keys appear only when they have content, so a reader must expect them to be absent. The
// ordered JSON type keeps the keys in the order they are set here.
std::string exportJSON(const std::vector<store::Message>& messages) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& message : messages) {
    nlohmann::ordered_json item{{"role", message.Role}, {"content", message.Content}};
    if (!message.ThinkingContent.empty()) item["thinking_content"] = message.ThinkingContent;
    if (!message.SearchResults.empty()) item["search_results"] = message.SearchResults;
    // Parsed before the key is set, so stored text that yields no sources leaves the key out
    // instead of writing an empty array.
    if (auto sources = parseKnowledgeSources(message.KnowledgeSources); !sources.empty()) {
      item["knowledge_sources"] = sources;
    }
    if (auto steps = parseToolSteps(message.ToolSteps); !steps.empty()) {
      item["tool_steps"] = nlohmann::ordered_json::array();
      for (const auto& step : steps) item["tool_steps"].push_back(toJSON(step));
    }
    item["created_at"] = format_rfc3339(message.CreatedAt);
    list.push_back(std::move(item));
  }
  return json_text::write(list, 2);
}

std::string csvEscape(std::string_view text) {
  std::string out(text);
  replaceAll(out, "\"", "\"\"");
  // CR LF has to go before the lone CR; the other way round, one CR LF would become two line
  // feeds.
  replaceAll(out, "\r\n", "\n");
  replaceAll(out, "\r", "\n");
  return out;
}

// One row per user message, its answer taken from the message directly after it. For user,
// assistant, user the result is two rows, the second with an empty output; an assistant message
// that follows no user message is left out.
std::string exportCSV(const std::vector<store::Message>& messages) {
  std::string out = "instruction,input,output\n";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].Role != "user") continue;
    std::string output;
    if (i + 1 < messages.size() && messages[i + 1].Role == "assistant") output = csvEscape(messages[i + 1].Content);
    out += "\"\",\"" + csvEscape(messages[i].Content) + "\",\"" + output + "\"\n";
  }
  return out;
}

Result<std::string> exportAs(const std::string& format, const store::Conversation& conversation,
                             const std::vector<store::Message>& messages) {
  auto name = utf8::to_lower(format);
  if (name == "md" || name == "markdown") return exportMarkdown(conversation, messages);
  if (name == "json") return exportJSON(messages);
  if (name == "txt" || name == "plain" || name == "plaintext") return exportPlainText(conversation, messages);
  if (name == "csv") return exportCSV(messages);
  // The message shows the name as the caller spelled it, not the lower-cased copy.
  return failf("unsupported export format: {}", format);
}

Result<std::string> Service::ExportConversation(const std::string& conversationID, const std::string& format) {
  auto conversation = store::GetConversation(*db_, conversationID, encKey_);
  if (!conversation) return fail(conversation.error());
  auto messages = store::GetMessagesByConversation(*db_, conversationID, encKey_);
  if (!messages) return fail(messages.error());
  // Must come before the export: exportCSV looks only at the next message, so a tool step between
  // question and answer would cost the pair its answer.
  std::erase_if(*messages, isToolStep);
  return exportAs(format, *conversation, *messages);
}

}  // namespace quenlo::chat
