// The stored records: conversations, messages and the abandoned conversations found at start-up.
// In memory every text field is plaintext; the store encrypts conversation text on its way into
// the table and decrypts it on the way out.
#pragma once

#include <string>

#include "common/time_text.h"
#include "secrets/secrets.h"

namespace quenlo::store {

// A time the caller left unset; the store fills in the current time.
inline constexpr SystemTime kZeroTime{};

// The title shown for one stored encrypted that the data key in use cannot open (a key lost
// and replaced): never the ciphertext.
inline constexpr std::string_view kSealedTitle = "（无法解密的标题）";
std::string readableTitle(std::string_view stored, const secrets::Key& key);

struct Conversation {
  std::string ID;  // random UUID, 36 characters
  std::string Title;
  std::string Summary;  // empty until a summary is written
  SystemTime CreatedAt = kZeroTime;
  SystemTime UpdatedAt = kZeroTime;
};

struct Message {
  std::string ID;
  std::string ConversationID;
  std::string Role;  // "user", "assistant" or "tool"
  std::string Content;
  std::string ThinkingContent;
  double ThinkingDuration = 0;  // seconds
  std::string SearchResults;    // JSON array, passed through as text
  std::string Images;           // JSON array
  std::string Attachments;      // JSON array
  std::string ToolCalls;        // JSON array
  std::string ToolCallID;
  SystemTime CreatedAt = kZeroTime;
  std::string KnowledgeSources;  // JSON array of the knowledge-base chunks the answer was given
  std::string ToolSteps;         // JSON array of the tool calls (other than searches) the answer made
};

// A conversation left without any user message, removed by the start-up clean-up.
struct AbnormalConversation {
  std::string ID;
  std::string Title;
  std::string Reason;  // always kReasonNoUserMessages
};

inline constexpr std::string_view kReasonNoUserMessages = "no_user_messages";

// Apply encryptField / decryptField in place to the seven encrypted text fields of a message
// (content, thinking content, search results, images, attachments, tool calls, knowledge
// sources). Encrypting
// fails when a non-empty field cannot be encrypted; the message, partly encrypted by then, is
// only fit to be dropped.
Status encryptMessage(Message& message, const secrets::Key& key);
void decryptMessage(Message& message, const secrets::Key& key);
// decryptMessage without the content, for readers that decrypt the content first on its own.
void decryptMessageDetails(Message& message, const secrets::Key& key);

}  // namespace quenlo::store
