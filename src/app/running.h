// What start-up opens for the page methods, published once when start-up is done: the
// database and its data key, the chat service and the knowledge base. Page methods that need it
// are bound with bindRunning (running_binding.h), which refuses them until then; no method
// checks for start-up itself. The record never changes once published, and what it names is
// owned by App and lives until the end of the run.
//
// Threads: start-up publishes from its own task; page calls read from any thread (acquire).
#pragma once

#include <atomic>
#include <optional>

#include "rag/knowledge_bases.h"
#include "secrets/secrets.h"

namespace quenlo::chat {
class Service;
}
namespace quenlo::store {
class Database;
}
namespace quenlo::rag {
class ClientEmbedder;
}

namespace quenlo::app {

struct Running {
  store::Database& db;
  secrets::Key encKey;  // absent when the key file could not be read: nothing is stored then
  chat::Service& service;
  // Its store is absent when the knowledge base could not be opened.
  rag::KnowledgeBase knowledgeBase;
  // The knowledge base's embedder when it speaks to the engine, so it can follow the model in
  // use; nullptr otherwise.
  rag::ClientEmbedder* engineEmbedder = nullptr;
};

class RunningRecord {
 public:
  // Publishes `running`. Publishing twice is a programming error (std::logic_error).
  void publish(Running running);
  // nullptr until start-up has published the record.
  const Running* get() const { return published_.load(std::memory_order_acquire); }

 private:
  std::optional<Running> held_;  // written once, before published_
  std::atomic<const Running*> published_ = nullptr;
};

}  // namespace quenlo::app
