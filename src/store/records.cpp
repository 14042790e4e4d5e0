#include "store/records.h"

#include <array>

namespace quenlo::store {
namespace {

// The encrypted fields after the content, in their stored order.
std::array<std::string*, 5> detail_fields(Message& message) {
  return {&message.ThinkingContent, &message.SearchResults, &message.Images,
          &message.Attachments, &message.ToolCalls};
}

}  // namespace

void encryptMessage(Message& message, const secrets::Key& key) {
  message.Content = secrets::encryptField(message.Content, key);
  for (std::string* field : detail_fields(message)) *field = secrets::encryptField(*field, key);
}

void decryptMessage(Message& message, const secrets::Key& key) {
  message.Content = secrets::decryptField(message.Content, key);
  decryptMessageDetails(message, key);
}

void decryptMessageDetails(Message& message, const secrets::Key& key) {
  for (std::string* field : detail_fields(message)) *field = secrets::decryptField(*field, key);
}

}  // namespace quenlo::store
