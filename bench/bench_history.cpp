/*
 * Opens the data key first, since both the database and every stored row need it, and throws if
 * either can't be opened. Each conversation is then stored before its messages, which take their
 * ConversationID from it.
 */
#include "bench_history.h"

#include <stdexcept>
#include <string>

#include "secrets/secrets.h"
#include "store/store.h"

namespace quenlo::bench {

void fillDatabase(const std::filesystem::path& appDir, int conversations, int messagesEach) {
  auto key = secrets::LoadOrCreateKey(appDir / "data" / ".enc_key");
  if (!key) throw std::runtime_error("data key: " + key.error().message());
  auto db = store::Init(appDir / "data" / "quenlo.db", *key);
  if (!db) throw std::runtime_error("database: " + db.error().message());
  for (int i = 0; i < conversations; ++i) {
    store::Conversation conversation{.Title = "Conversation " + std::to_string(i)};
    (void)store::CreateConversation(**db, conversation, *key);
    for (int m = 0; m < messagesEach; ++m) {
      // Even positions are questions, so 100 messages make 50 pairs and the last one is an answer.
      const bool question = m % 2 == 0;
      store::Message message{.ConversationID = conversation.ID,
                             .Role = question ? "user" : "assistant",
                             .Content = question ? "A stored question about rivers number " + std::to_string(m)
                                                 : "A stored answer that talks about mountains and weather, number " + std::to_string(m)};
      (void)store::CreateMessage(**db, message, *key);
    }
  }
}

}  // namespace quenlo::bench
