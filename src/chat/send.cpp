// Starting a chat turn: a new question (stored, searched for when the model cannot search by
// itself, assembled) or the regeneration of an answer; both continue in the stream of
// stream_turn.cpp.
#include "chat/context_fit.h"
#include "chat/search_format.h"
#include "chat/search_text.h"
#include "chat/service.h"
#include "chat/title.h"
#include "chat/token_estimate.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/scope_exit.h"
#include "search/query_privacy.h"
#include "store/store.h"

namespace quenlo::chat {
namespace {

// An empty list gives an empty string rather than "[]", so RegenerateMessage can test the stored
// Attachments with empty() before decoding them.
std::string listText(const Json& list) { return list.empty() ? std::string() : json_text::write(list); }

}  // namespace

// Stores the question first, then searches if needed, assembles the request and streams. A failure
// before the stream is both sent to the window as an "error" event and returned to the caller.
Status Service::SendMessage(const Context& ctx, const SendMessageParams& params) {
  auto turn = beginTurn(ctx, params.ConversationID);
  // Covers every return below. It ends the turn by id, so a newer turn that has replaced this one
  // keeps its registration.
  ScopeExit endTurnOnExit([&] { endTurn(turn.id); });

  std::string conversationID = params.ConversationID;
  if (conversationID.empty()) {
    store::Conversation conversation{.Title = std::string(kNewConversationTitle)};
    if (auto created = store::CreateConversation(*db_, conversation, encKey_); !created) {
      // There is no conversation to name yet, so this event goes out through emit(), with an empty
      // conversation id.
      emit("error", fmt::format("create conversation: {}", created.error().message()));
      return wrap(created.error(), "create conversation");
    }
    conversationID = conversation.ID;
    // The turn was registered with an empty conversation id; from here on it carries the new one.
    // The window hears of the conversation before any event that refers to it.
    setTurnConversation(turn.id, conversationID);
    emitForConv(conversationID, "conversation_created", Json(toWindowConversation(conversation)));
  }

  store::Message question{.ConversationID = conversationID,
                          .Role = "user",
                          .Content = params.Content,
                          .Images = listText(Json(params.Images)),
                          .Attachments = listText(Json(params.Attachments))};
  if (auto created = store::CreateMessage(*db_, question, encKey_); !created) {
    emitForConv(conversationID, "error", fmt::format("save user message: {}", created.error().message()));
    return wrap(created.error(), "save user message");
  }
  emitForConv(conversationID, "user_message", Json(storeMsgToChat(question)));

  // Loaded only after the question was stored, so the list includes it: buildLLMMessages answers
  // the last message it is given.
  auto stored = store::GetMessagesByConversation(*db_, conversationID, encKey_);
  if (!stored) {
    emitForConv(conversationID, "error", fmt::format("load messages: {}", stored.error().message()));
    return wrap(stored.error(), "load messages");
  }

  std::optional<search::SearchResponse> searchAnswer;
  std::string searchResults;
  // With "auto" and a model without tool calls, the search runs here. With "auto" and tool support
  // it is left to the model, and a mode other than "auto" or "on" never searches at this point.
  const bool searchFirst = (params.SearchMode == "auto" || params.SearchMode == "on") &&
                           !turn.snapshot.caps.tool_call_support;
  if (searchFirst) {
    emitForConv(conversationID, "search_start", params.Content);
    searchAnswer = doSearch(turn.ctx, turn.snapshot, params.Content);
    if (searchAnswer && !searchAnswer->Results.empty()) {
      emitForConv(conversationID, "search_result", Json(searchAnswer->Results));
      // The limit applies to the formatted text, so markup counts towards it: a context_size of
      // 9000 leaves the first 1000 characters, followed by "\n...".
      searchResults = limitSearchText(
          formatSearchResultsWithLang(searchAnswer->Results, detectLanguage(params.Content)),
          turn.snapshot.config->context_size);
    } else {
      // Sent when there is no answer at all as well as when it has no hits, so the search_start
      // above is followed by a search_result either way. searchResults stays empty and the turn
      // goes on without references from the web.
      emitForConv(conversationID, "search_result", Json::array());
      if (searchAnswer && !searchAnswer->Error.empty()) {
        // The chain's error quotes what the providers answered, which may repeat the query.
        log::info("[search] 搜索未返回结果", {search::queryLengthField(params.Content),
                                             search::queryHashField(params.Content),
                                             {"error", search::maskQuery(searchAnswer->Error, params.Content)}});
      }
    }
  }

  NewTurn newTurn{params.Content, params.Attachments};
  auto assembled = buildLLMMessages(turn.snapshot, conversationID, *stored, newTurn, params.SearchMode, searchResults);
  if (!assembled) {
    emitForConv(conversationID, "error", assembled.error().message());
    return fail(assembled.error());
  }
  if (assembled->reduced) emitForConv(conversationID, "context_trimmed", Json{{"reason", "preventive_trim"}});
  return streamWithSearch(turn, conversationID, std::move(*assembled), searchAnswer, params.SearchMode, params.Content);
}

Status Service::RegenerateMessage(const Context& ctx, const std::string& messageID, const std::string& searchMode) {
  // The conversation is known only once the message has been loaded, so the turn starts without
  // one and setTurnConversation supplies it further down.
  auto turn = beginTurn(ctx, std::nullopt);
  ScopeExit endTurnOnExit([&] { endTurn(turn.id); });

  auto target = store::GetMessage(*db_, messageID, encKey_);
  if (!target) return wrap(target.error(), fmt::format("message {} not found", messageID));
  const auto conversationID = target->ConversationID;
  auto all = store::GetMessagesByConversation(*db_, conversationID, encKey_);
  if (!all) return wrap(all.error(), "load messages");
  auto position = std::ranges::find_if(*all, [&](const auto& m) { return m.ID == messageID; });
  if (position == all->end()) return failf("message {} not found in conversation", messageID);

  // Every answer step after the message is replaced, up to the next question: tool calls and
  // their results too, so no step of the old answer is left behind. The request is assembled
  // without them.
  auto answerEnd = std::find_if(std::next(position), all->end(), [](const auto& m) { return m.Role == "user"; });
  // The steps are copied out before the erase, which invalidates answerEnd. For user, tool,
  // assistant, user with the first one regenerated, the copies are the tool and assistant steps.
  // Only the list in memory shrinks here; the stored steps stay until removeReplacedAnswer deletes
  // them.
  ReplacedAnswer replaced{.steps = {std::next(position), answerEnd}};
  all->erase(std::next(position), answerEnd);
  // Points at a local of this call, so nothing may keep the pointer after the call returns.
  // Through it removeReplacedAnswer reaches the steps and sets the flag that the guard below
  // reads.
  turn.replaced = &replaced;
  // The flag is read when the call ends, not now, so early returns and failed streams also bring
  // the old answer back. Declared after `replaced`, the guard runs before that is destroyed, and
  // before endTurnOnExit.
  ScopeExit showKeptAnswerOnExit([&] {
    if (!replaced.removed) showKeptAnswer(conversationID, replaced);
  });
  setTurnConversation(turn.id, conversationID);

  NewTurn newTurn;
  if (target->Role == "user") {
    newTurn.text = target->Content;
    if (!target->Attachments.empty()) {
      if (auto attachments = decodeAttachments(target->Attachments)) {
        newTurn.attachments = std::move(*attachments);
      } else {
        // Attachments that cannot be decoded do not stop the regeneration; newTurn then carries
        // the text alone.
        log::warn("parse attachments for regeneration", {{"id", messageID}});
      }
    }
  }
  // No search runs up front for a regeneration, hence the empty results here and the nullopt
  // passed to the stream.
  auto assembled = buildLLMMessages(turn.snapshot, conversationID, *all, newTurn, searchMode, "");
  if (!assembled) return fail(assembled.error());
  return streamWithSearch(turn, conversationID, std::move(*assembled), std::nullopt, searchMode, newTurn.text);
}

void Service::removeReplacedAnswer(const Turn& turn, const std::string& conversationID) {
  if (turn.replaced == nullptr || turn.replaced->removed) return;
  // Set before the deletions, so a second call does nothing and the guard in RegenerateMessage
  // does not send the old answer again, even when a step could not be deleted. For a plain send
  // `replaced` is null and the function returns above.
  turn.replaced->removed = true;
  // Steps are deleted one by one: a failure leaves the others to be tried, and message_deleted is
  // sent only for those that are gone.
  for (const auto& step : turn.replaced->steps) {
    if (auto deleted = store::DeleteMessage(*db_, step.ID); !deleted) {
      // Still stored, so the window goes on showing it.
      log::error("delete replaced answer step", {{"id", step.ID}, log::err(deleted.error())});
      continue;
    }
    emitForConv(conversationID, "message_deleted", step.ID);
  }
}

// The window hides the old answer as soon as the user asks for another; when no new answer
// was stored it is sent again, so the window shows what is stored.
void Service::showKeptAnswer(const std::string& conversationID, const ReplacedAnswer& replaced) {
  for (const auto& step : replaced.steps) {
    // Tool steps are skipped because GetMessages leaves them out too, so the window was not
    // showing them as answers.
    if (!isToolStep(step)) emitForConv(conversationID, "assistant_message", Json(storeMsgToChat(step)));
  }
}

}  // namespace quenlo::chat
