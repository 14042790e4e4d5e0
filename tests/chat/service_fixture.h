// A chat service over a real database in a temporary folder, with a sink that records every
// event it is sent.
#pragma once

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace quenlo::chat::testing {

// Writing and reading take the same lock, and events() returns a copy, so a test can look at the
// list while another thread is still emitting.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    // An event under another name fails the test but is still recorded.
    EXPECT_EQ(name, kStreamEventName);
    events_.push_back(payload);
  }
  std::vector<nlohmann::ordered_json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::ordered_json> events_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Init(dir.path() / "data" / "quenlo.db", key);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The service gets a bare pointer to the database and the same key the helpers below use, so
    // both sides can read each other's rows.
    service = std::make_unique<Service>(ServiceDeps{.db = db_.get(), .config = config::DefaultConfig(),
                                                    .encKey = key, .appDir = dir.path()});
    service->SetEventSink(sink);
  }

  std::string newConversation() {
    store::Conversation conversation{.Title = "t"};
    EXPECT_TRUE(store::CreateConversation(*db_, conversation, key));
    // The ID is empty until CreateConversation fills it in.
    return conversation.ID;
  }

  // The message is a copy: the caller's own object does not receive the new ID, only the return
  // value does.
  std::string addMessage(const std::string& conversationID, store::Message message) {
    message.ConversationID = conversationID;
    auto created = store::CreateMessage(*db_, message, key);
    EXPECT_TRUE(created) << created.error().message();
    return message.ID;
  }

  // Members are destroyed in reverse order, so the service goes before the database it points to,
  // and the folder goes last.
  quenlo::testing::TempDir dir;
  secrets::Key key = std::string(32, 'k');
  std::unique_ptr<store::Database> db_;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<Service> service;
};

}  // namespace quenlo::chat::testing
