/*
 * Turns the text fields of a message into their stored form and back, in place. Both directions
 * walk the one list in detail_fields, so a field added there is covered by each; content is
 * handled apart so that a search can decrypt it first.
 */
#include "store/records.h"

#include <array>

namespace quenlo::store {
namespace {

// The encrypted fields after the content, in their stored order.
std::array<std::string*, 7> detail_fields(Message& message) {
  return {&message.ThinkingContent, &message.SearchResults, &message.Images,   &message.Attachments,
          &message.ToolCalls,       &message.KnowledgeSources, &message.ToolSteps};
}

Status encrypt_in_place(std::string& field, const secrets::Key& key) {
  auto stored = secrets::encryptField(field, key);
  if (!stored) return std::unexpected(stored.error());
  field = std::move(*stored);
  return {};
}

}  // namespace

std::string readableTitle(std::string_view stored, const secrets::Key& key) {
  return secrets::openField(stored, key).value_or(std::string(kSealedTitle));
}

// Stops at the first field that fails, leaving earlier ones encrypted and later ones plain.
// CreateMessage passes a copy.
Status encryptMessage(Message& message, const secrets::Key& key) {
  if (auto encrypted = encrypt_in_place(message.Content, key); !encrypted) return encrypted;
  for (std::string* field : detail_fields(message)) {
    if (auto encrypted = encrypt_in_place(*field, key); !encrypted) return encrypted;
  }
  return {};
}

void decryptMessage(Message& message, const secrets::Key& key) {
  message.Content = secrets::decryptField(message.Content, key);
  decryptMessageDetails(message, key);
}

// SearchMessages calls this once the content is already plaintext; decryptMessage would put that
// content through decryptField a second time.
void decryptMessageDetails(Message& message, const secrets::Key& key) {
  for (std::string* field : detail_fields(message)) *field = secrets::decryptField(*field, key);
}

}  // namespace quenlo::store
