// A chat service over a real database in a temporary folder, with a sink that records every
// event it is sent, and a knowledge base it can search.
#pragma once

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service.h"
#include "rag/embedder.h"
#include "rag/vector_store.h"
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

// Vectors from the first letters of a text: texts that share a first letter are close.
class LetterEmbedder : public rag::Embedder {
 public:
  Result<rag::Vectors> Embed(const Context&, std::span<const std::string> texts) override {
    rag::Vectors out;
    for (const auto& text : texts) out.push_back({text.starts_with("h") ? 1.0 : 0.0, text.starts_with("h") ? 0.0 : 1.0});
    return out;
  }
  std::string ModelName() const override { return model; }
  std::string model;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Init(dir.path() / "data" / "quenlo.db", key);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    useTimings({});
  }

  // A new service with these waits; before the engine or a knowledge base is set.
  void useTimings(ChatTimings timings) {
    service = std::make_unique<Service>(ServiceDeps{.db = db_.get(), .config = config::DefaultConfig(), .encKey = key,
                                                    .appDir = dir.path(), .timings = timings});
    service->SetEventSink(sink);
  }

  std::string newConversation() {
    store::Conversation conversation{.Title = "t"};
    EXPECT_TRUE(store::CreateConversation(*db_, conversation, key));
    // The ID is empty until CreateConversation fills it in.
    return conversation.ID;
  }

  // A knowledge base holding `chunks` (two-dimensional vectors) in its default collection.
  std::shared_ptr<rag::VectorStore> knowledgeBaseOf(const std::vector<rag::ChunkRecord>& chunks) {
    auto opened = rag::VectorStore::Open(dir.path() / "kb");
    EXPECT_TRUE(opened);
    std::shared_ptr<rag::VectorStore> vectors = std::move(*opened);
    EXPECT_TRUE(vectors->CreateCollection("default", 2));
    EXPECT_TRUE(vectors->AddChunks("default", chunks));
    return vectors;
  }

  // Retrieval on, from a knowledge base of `chunks` embedded by LetterEmbedder.
  void useKnowledgeBase(const std::vector<rag::ChunkRecord>& chunks) {
    service->SetRAG({.vectorStore = knowledgeBaseOf(chunks), .embedder = std::make_shared<LetterEmbedder>(),
                     .collection = "default", .enabled = true});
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
