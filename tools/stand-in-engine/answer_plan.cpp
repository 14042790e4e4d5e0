#include "answer_plan.h"

#include "chat_template.h"
#include "random_text.h"
#include "tokenizer.h"
#include "utf8.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace stand_in {
namespace {

// Compared with lowercased text, so an entry with a capital letter would never match.
constexpr std::array kSearchTriggers = {"search", "look up", "latest", "搜索", "搜一下", "查一下", "最新"};
// Also works when the last message is a tool result, which lets a test drive one tool call after
// another.
constexpr std::string_view kKeepSearchingTrigger = "keep searching";
constexpr int kLongThinkingRepeats = 40;
// Counts bytes, not characters: a Chinese character takes three, so at most 26 of them fit.
constexpr size_t kQuoteBytes = 80;
constexpr std::string_view kReferencesOpen = "<reference_material>";
constexpr std::string_view kReferencesClose = "</reference_material>";
constexpr std::string_view kReferenceSeparator = "\n---\n";

std::string lower(std::string text) {
  // The parameter is unsigned because std::tolower is undefined for the negative values a plain
  // char can have in UTF-8 text.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool has_non_ascii(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string one_line(std::string_view text, size_t max_bytes) {
  // Cuts first and replaces afterwards; a newline becomes one space, so the length stays within
  // the limit.
  std::string line(utf8_prefix(text, max_bytes));
  std::ranges::replace(line, '\n', ' ');
  return line;
}

std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> pieces;
  for (auto& token : tokenize(text)) pieces.push_back(std::move(token.piece));
  return pieces;
}

// The offered tool whose name the user's last text holds, the longest such name: "use
// files__read_text_file" asks for that tool.
const OfferedTool* named_tool(const ChatRequest& request) {
  const std::string text = last_text_of(request, "user");
  const OfferedTool* named = nullptr;
  for (const auto& tool : request.tools) {
    // An empty name would be found in any text, so it is skipped. Of "read" and "read_text_file"
    // the longer wins, and between names of equal length the one offered first. The case has to
    // match.
    if (!tool.name.empty() && text.find(tool.name) != std::string::npos && (!named || tool.name.size() > named->name.size())) {
      named = &tool;
    }
  }
  return named;
}

bool asks_for_search(const ChatRequest& request) {
  // plan_tool_call takes the first tool when nothing fits better, so it relies on this check for
  // an empty list.
  if (request.tools.empty() || request.tool_choice == "none") return false;
  if (request.tool_choice == "required") return true;
  const std::string text = lower(last_text_of(request, "user"));
  // Once a tool result is the last message, the ordinary triggers no longer count. Otherwise the
  // same user text would ask for the tool again each turn and no answer would follow.
  const bool last_is_user = !request.messages.empty() && request.messages.back().role == "user";
  if (text.find(kKeepSearchingTrigger) != std::string::npos) return true;
  if (last_is_user && named_tool(request)) return true;
  return last_is_user && std::ranges::any_of(kSearchTriggers, [&](const char* trigger) {
           return text.find(trigger) != std::string::npos;
         });
}

ToolCallPlan plan_tool_call(const ChatRequest& request) {
  auto tool = std::ranges::find(request.tools, "search", &OfferedTool::name);
  if (tool == request.tools.end()) tool = request.tools.begin();
  // A tool named by the user goes before "search", and "search" before the first one offered. The
  // pointer is turned into an iterator through its index in the list.
  if (const OfferedTool* named = named_tool(request)) tool = request.tools.begin() + (named - request.tools.data());
  const Json arguments = {{tool->argument_name, one_line(last_text_of(request, "user"), kQuoteBytes)}};
  // Arguments arrive in small pieces, as a model writes them token by token.
  return {random_alphanumeric(32), tool->name, pieces_of(arguments.dump())};
}

// Returns a view into `text`, which must outlive it; blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The text of the first entry of the program's reference block (a system message holding
// <reference_material>): the lines after its "[1] (来源: …)" marker, up to the next entry or the
// end of the block. Empty when no system message carries references.
std::string first_reference(const ChatRequest& request) {
  for (const auto& message : request.messages) {
    const size_t open = message.text.find(kReferencesOpen);
    if (message.role != "system" || open == std::string::npos) continue;
    std::string_view block = std::string_view(message.text).substr(open + kReferencesOpen.size());
    // A marker that is not found gives npos, the largest value, so the minimum picks whichever
    // comes first, or the whole rest when neither is there.
    block = block.substr(0, std::min(block.find(kReferencesClose), block.find(kReferenceSeparator)));
    const size_t marker = block.find("\n[");
    if (marker != std::string_view::npos) {
      const size_t line_end = block.find('\n', marker + 1);
      // Without a line after the marker the entry has no text. A block without any marker is used
      // as it stands.
      block = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 1);
    }
    // Trimmed before the cut so that blank lines do not use up the 80 bytes, and once more below
    // because the cut can leave a space at the end.
    const std::string line = one_line(trimmed(block), kQuoteBytes);
    return std::string(trimmed(line));
  }
  return "";
}

std::string plain_answer_text(const ChatRequest& request) {
  if (!request.messages.empty() && request.messages.back().role == "tool") {
    return "Based on the search results: " + one_line(request.messages.back().text, 200);
  }
  const std::string question = one_line(last_text_of(request, "user"), kQuoteBytes);
  std::string media;
  const ChatMessage* last_user = nullptr;
  for (const auto& message : request.messages) {
    if (message.role == "user") last_user = &message;
  }
  if (last_user != nullptr && last_user->images > 0) media += "I see " + std::to_string(last_user->images) + " image(s). ";
  if (last_user != nullptr && last_user->audios > 0) media += "I hear " + std::to_string(last_user->audios) + " audio clip(s). ";
  // Looks at the shortened question, so the language of the reply depends on its first 80 bytes.
  if (has_non_ascii(question)) return media + "替身引擎收到：“" + question + "”。这是一个测试回答 🙂 Ça marche.";
  return media + "Stand-in answer to \"" + question + "\". This reply comes from the stand-in engine.";
}

std::string answer_text(const ChatRequest& request) {
  const std::string reference = first_reference(request);
  const std::string prefix = reference.empty() ? "" : "From the references: " + reference + " [1]. ";
  return prefix + plain_answer_text(request);
}

std::string thinking_text(const ChatRequest& request) {
  std::string text = "The user wrote \"" + one_line(last_text_of(request, "user"), 40) +
                     "\". Let me think about it step by step.";
  // Forty more sentences make the thinking long enough to be interrupted or to run into a budget.
  if (request.reasoning_control) {
    for (int i = 0; i < kLongThinkingRepeats; ++i) text += " Still weighing the details.";
  }
  return text + " Done thinking.";
}

}  // namespace

AnswerPlan plan_answer(const ChatRequest& request, const ModelProfile& profile) {
  AnswerPlan plan;
  if (thinking_enabled(request, profile)) {
    plan.reasoning_pieces = pieces_of(thinking_text(request));
    // The request's budget goes before the profile's; zero or less means no limit.
    const long long budget = request.reasoning_budget_tokens.value_or(profile.reasoning_budget);
    if (budget > 0 && static_cast<long long>(plan.reasoning_pieces.size()) > budget) {
      plan.reasoning_pieces.resize(static_cast<size_t>(budget));
      // The message comes on top of the budget: 100 pieces with a budget of 10 and a message of 3
      // end up as 13.
      for (auto& piece : pieces_of(profile.reasoning_budget_message)) plan.reasoning_pieces.push_back(piece);
    }
    const std::string format = request.reasoning_format.empty() ? profile.reasoning_format : request.reasoning_format;
    plan.reasoning_inline = format == "none";
  }
  if (profile.tool_calls && asks_for_search(request)) {
    plan.tool_call = plan_tool_call(request);
  } else {
    const std::string text = answer_text(request);
    plan.content_pieces = pieces_of(text);
    // Judged by the whole user text, not by the shortened quote.
    plan.split_multibyte_writes = has_non_ascii(last_text_of(request, "user"));
  }
  return plan;
}

void pad_answer(AnswerPlan& plan, long long bytes) {
  constexpr size_t kFillerPiece = 64 * 1024;
  long long held = 0;
  for (const auto& piece : plan.content_pieces) held += static_cast<long long>(piece.size());
  // Adds whole pieces, so the answer may end up longer than asked: with 100 bytes held and 100,000
  // wanted, two pieces make it 131,172. An answer that is already long enough stays as it is.
  while (held < bytes) {
    plan.content_pieces.emplace_back(kFillerPiece, 'x');
    held += static_cast<long long>(kFillerPiece);
  }
}

void replace_answer(AnswerPlan& plan, const std::string& file) {
  // A planned tool call is left alone, and a file that cannot be opened keeps the planned answer.
  if (file.empty() || plan.tool_call) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Replaces all the content, so padding added earlier is lost.
  plan.content_pieces = pieces_of(text);
}

}  // namespace stand_in
