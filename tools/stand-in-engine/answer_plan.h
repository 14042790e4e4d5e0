// What the stand-in answers, decided from the request alone so that every answer is repeatable:
// the thinking text (for thinking models), the answer text, or a tool call. Pieces are tokens of
// the stand-in tokenizer, so usage counts agree with /tokenize.
//
// Scenario triggers (see README.md):
// - a tool call: tools are offered, the model's template supports them, the last message is the
//   user's, and its text contains "search", "look up", "latest", "搜索", "搜一下", "查一下" or
//   "最新" (any letter case); or tool_choice is "required". "keep searching" in the last user
//   text asks for a tool call even after tool results, to exercise round limits.
// - multi-byte text: a last user text with any non-ASCII character gets a Chinese answer with an
//   emoji, and its stream is written so that characters straddle network writes.
// - references: a system message holding the program's <reference_material> block opens the
//   answer with "From the references: <first entry, one line, 80 bytes> [1]. ", citing it as
//   the block asks.
// - a long thinking phase: reasoning_control true gives a thinking model enough thinking that a
//   reasoning_end request can cut it short.
#pragma once

#include "chat_request.h"
#include "model_profile.h"

#include <optional>
#include <string>
#include <vector>

namespace stand_in {

struct ToolCallPlan {
  std::string id;
  std::string name;
  std::vector<std::string> argument_pieces;
};

struct AnswerPlan {
  std::vector<std::string> reasoning_pieces;
  bool reasoning_inline = false;  // reasoning_format "none": thinking is sent as content
  std::vector<std::string> content_pieces;
  std::optional<ToolCallPlan> tool_call;
  bool split_multibyte_writes = false;
};

AnswerPlan plan_answer(const ChatRequest& request, const ModelProfile& profile);

// Appends 64 KiB pieces of filler text to an answer until it holds at least `bytes` bytes
// (the "answer-bytes" fault: answers too long for a client's buffer).
void pad_answer(AnswerPlan& plan, long long bytes);
// Replaces a text answer (not a tool call) with the text of this file; an unreadable file
// leaves the answer as it was.
void replace_answer(AnswerPlan& plan, const std::string& file);

}  // namespace stand_in
