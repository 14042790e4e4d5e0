// Turning texts into vectors for the knowledge base. Ingestion and retrieval depend only on
// the Embedder interface; ClientEmbedder is the engine-backed one the application uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace quenlo::llm {
class Client;
}

namespace quenlo::rag {

using Vectors = std::vector<std::vector<double>>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // One vector per text, in the order of the texts.
  virtual Result<Vectors> Embed(const Context& ctx, std::span<const std::string> texts) = 0;
  // The name of the model the next Embed would use, when the embedder knows it ("" otherwise).
  // Recorded with each document so a later change of model can be noticed.
  virtual std::string ModelName() const { return ""; }
};

// Embeds through the engine's embeddings endpoint. The model is the configured embedding
// model or, when none is set, whatever the current-model function names (the chat model in
// use). A configured model must be one the engine lists: a name it does not know is refused
// with a clear message before any text is sent; a request that fails while it does not run
// waits for it (loading it when needed) and is repeated once. An input longer than the engine's
// micro-batch is cut into pieces whose vectors are combined (see embedder_split.h). Thread-safe.
class ClientEmbedder : public Embedder {
 public:
  // How long a request waits for a configured model that is loading.
  static constexpr std::chrono::seconds kModelLoadWait{120};

  ClientEmbedder(std::shared_ptr<const llm::Client> client, std::string model);

  void SetModel(std::string model);
  void SetCurrentModelFn(std::function<std::string()> current_model);
  std::string GetModel() const;
  // The application replaces its engine client when the settings change.
  void SetClient(std::shared_ptr<const llm::Client> client);

  // Errors: "rag: embedder client is nil", "rag: embedding model %q is not a model of the
  // engine …", "rag: embedding API call failed: …".
  Result<Vectors> Embed(const Context& ctx, std::span<const std::string> texts) override;
  std::string ModelName() const override;

 private:
  Status CheckModelKnown(const Context& ctx, const llm::Client& client, const std::string& model);
  bool WaitUntilRunning(const Context& ctx, const llm::Client& client, const std::string& model);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const llm::Client> client_;   // guarded by mu_
  std::string model_;                           // guarded by mu_
  std::function<std::string()> current_model_;  // guarded by mu_
  std::string verified_model_;                  // guarded by mu_: last configured name the engine listed
};

}  // namespace quenlo::rag
