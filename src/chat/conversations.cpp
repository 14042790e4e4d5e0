// The conversation operations the window calls: list, create, rename, delete, read and delete
// messages, search, and the start-up clean-up of abandoned conversations.
#include "chat/service.h"

#include "chat/text_util.h"
#include "chat/title.h"
#include "common/log.h"
#include "store/store.h"

namespace quenlo::chat {
namespace {

// The IDs a deletion of `target` removes: the message, and for a question every answer step
// after it (tool calls, tool results, answers) up to the next question, so no answer is left
// without its question.
std::vector<std::string> idsToDelete(const store::Message& target, const std::vector<store::Message>& all) {
  // For the sequence question, tool call, tool result, answer, question, deleting the first
  // question gives the first four IDs, while deleting the answer gives just its own. The target
  // comes first, and `all` must be in conversation order for the walk to stop at the right
  // question.
  std::vector<std::string> ids{target.ID};
  if (target.Role != "user") return ids;
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.ID == target.ID; });
  // A question that is not in the loaded list is still deleted, but without any followers.
  if (it == all.end()) return ids;
  for (++it; it != all.end() && it->Role != "user"; ++it) ids.push_back(it->ID);
  return ids;
}

// Hides the tool steps from the window while leaving them in the store. A turn can therefore hold
// more stored messages than the window shows, which is why idsToDelete works on the stored list
// and not on this one.
std::vector<Message> visibleMessages(const std::vector<store::Message>& messages) {
  std::vector<Message> out;
  for (const auto& message : messages) {
    if (!isToolStep(message)) out.push_back(storeMsgToChat(message));
  }
  return out;
}

}  // namespace

Result<std::vector<Conversation>> Service::GetConversations() {
  // The store gets the address of titles_, a member that lives on between calls, along with the
  // key for reading the rows.
  auto conversations = store::ListConversations(*db_, encKey_, &titles_);
  if (!conversations) {
    log::error("[chat] GetConversations failed", {log::err(conversations.error())});
    return fail(conversations.error());
  }
  std::vector<Conversation> out;
  out.reserve(conversations->size());
  for (const auto& conversation : *conversations) out.push_back(toWindowConversation(conversation));
  return out;
}

// Hands listText_ a function that builds the text: it loads the list through GetConversations and
// serialises it. A failed load is passed on as an error rather than as an empty list. The text is
// shared and const, so several holders can read one copy without changing it for each other.
Result<std::shared_ptr<const std::string>> Service::ConversationListText() {
  return listText_.get([this]() -> Result<std::shared_ptr<const std::string>> {
    auto conversations = GetConversations();
    if (!conversations) return fail(conversations.error());
    return std::make_shared<const std::string>(conversationListJson(*conversations));
  });
}

Result<Conversation> Service::CreateConversation() {
  store::Conversation conversation;
  conversation.Title = kNewConversationTitle;
  if (auto created = store::CreateConversation(*db_, conversation, encKey_); !created) {
    log::error("[chat] CreateConversation failed", {log::err(created.error())});
    return fail(created.error());
  }
  // Reached only after the store has accepted the conversation, so a failed creation never gives
  // the window an entry to show.
  return toWindowConversation(conversation);
}

Status Service::RenameConversation(const std::string& id, const std::string& title) {
  // Trimming serves this check alone. A title of blanks is refused, but " plan " is stored with
  // its blanks.
  if (trimSpace(title).empty()) return fail("title cannot be empty");
  // The whole conversation is loaded and written back with just the title changed, so its other
  // loaded fields go back to the store as they were. An unknown id ends here with the store's
  // error.
  auto conversation = store::GetConversation(*db_, id, encKey_);
  if (!conversation) return fail(conversation.error());
  conversation->Title = title;
  return store::UpdateConversation(*db_, *conversation, encKey_);
}

// Passes the store's status straight on and, unlike CleanupAbnormalConversations, emits no event
// here.
Status Service::DeleteConversation(const std::string& id) { return store::DeleteConversation(*db_, id); }

Result<std::vector<Message>> Service::GetMessages(const std::string& conversationID) {
  auto messages = store::GetMessagesByConversation(*db_, conversationID, encKey_);
  if (!messages) {
    log::error("[chat] GetMessages failed", {{"convID", conversationID}, log::err(messages.error())});
    return fail(messages.error());
  }
  return visibleMessages(*messages);
}

Status Service::DeleteMessage(const std::string& messageID) {
  auto target = store::GetMessage(*db_, messageID, encKey_);
  if (!target) return wrap(target.error(), "get message");
  std::vector<store::Message> all;
  if (target->Role == "user") {
    auto loaded = store::GetMessagesByConversation(*db_, target->ConversationID, encKey_);
    if (!loaded) return wrap(loaded.error(), "load conversation messages");
    all = std::move(*loaded);
  }
  // The window is told of every message that is gone, and only of those; the first failure is
  // the call's error, so the window shows again what is still stored.
  Status result;
  for (const auto& id : idsToDelete(*target, all)) {
    if (auto deleted = store::DeleteMessage(*db_, id); !deleted) {
      log::error("[chat] delete message failed", {{"id", id}, log::err(deleted.error())});
      if (result) result = wrap(deleted.error(), "删除消息失败");
      continue;
    }
    emitForConv(target->ConversationID, "message_deleted", id);
  }
  return result;
}

Result<std::vector<Message>> Service::SearchMessages(const std::string& query) {
  // A blank query is refused before the store is asked. Other queries reach the store untrimmed,
  // so surrounding blanks are part of what is searched for.
  if (trimSpace(query).empty()) return fail("query cannot be empty");
  auto hits = store::SearchMessages(*db_, query, encKey_);
  if (!hits) {
    // The query is the user's text: only its length goes to the log.
    log::error("[chat] SearchMessages failed",
               {{"query_len", query.size()}, log::err(hits.error())});
    return fail(hits.error());
  }
  std::vector<Message> out;
  out.reserve(hits->size());
  for (const auto& hit : *hits) out.push_back(storeMsgToChat(hit));
  return out;
}

// Returns what was removed, with the reason for each, so the caller can report it. A store failure
// is logged and gives an empty list, so to the caller it looks the same as having nothing to clean
// up.
std::vector<AbnormalConversation> Service::CleanupAbnormalConversations() {
  auto removed = store::CleanupAbnormalConversations(*db_, encKey_);
  if (!removed) {
    log::error("[chat] CleanupAbnormalConversations failed", {log::err(removed.error())});
    return {};
  }
  std::vector<AbnormalConversation> out;
  for (const auto& conversation : *removed) {
    out.push_back({conversation.ID, conversation.Title, conversation.Reason});
    // Sent per conversation after the store call has returned, so a listener hears of a removal
    // once it has been carried out.
    emitForConv(conversation.ID, "conversation_deleted", conversation.ID);
  }
  if (!out.empty()) log::info("[chat] cleaned up abnormal conversations", {{"count", out.size()}});
  return out;
}

}  // namespace quenlo::chat
