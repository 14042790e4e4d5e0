// Conversation export as Markdown, JSON, plain text or CSV question-and-answer pairs. Only the
// messages the window shows are exported (no tool-call steps).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "store/records.h"

namespace quenlo::chat {

std::string exportMarkdown(const store::Conversation& conversation, const std::vector<store::Message>& messages);
std::string exportJSON(const std::vector<store::Message>& messages);
std::string exportPlainText(const store::Conversation& conversation, const std::vector<store::Message>& messages);
std::string exportCSV(const std::vector<store::Message>& messages);

// Doubles quotes and turns CR LF and lone CR into LF; the caller adds the enclosing quotes.
std::string csvEscape(std::string_view text);

// Dispatches on the lower-cased format name; "unsupported export format: <name>" otherwise.
Result<std::string> exportAs(const std::string& format, const store::Conversation& conversation,
                             const std::vector<store::Message>& messages);

}  // namespace quenlo::chat
