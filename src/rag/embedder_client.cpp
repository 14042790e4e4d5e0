#include <algorithm>
#include <mutex>

#include "common/quote_text.h"
#include "llm/client.h"
#include "rag/embedder.h"
#include "rag/embedder_split.h"

namespace quenlo::rag {
namespace {

// One embeddings request. A refusal for a too-long input is marked so it can be cut up.
Result<Vectors> request_embeddings(const Context& ctx, const llm::Client& client, const std::string& model,
                                   std::span<const std::string> texts) {
  llm::EmbeddingRequest request;
  request.model = model;
  request.input.assign(texts.begin(), texts.end());
  auto response = client.Embedding(ctx, request);
  if (!response) {
    if (ParseTooLargeInput(response.error().message())) {
      return std::unexpected(Error(response.error().message(), &kInputTooLarge));
    }
    return std::unexpected(response.error());
  }
  // The client orders the vectors by the index of their input.
  Vectors vectors;
  vectors.reserve(response->data.size());
  for (auto& item : response->data) vectors.push_back(std::move(item.embedding));
  return vectors;
}

}  // namespace

ClientEmbedder::ClientEmbedder(std::shared_ptr<const llm::Client> client, std::string model)
    : client_(std::move(client)), model_(std::move(model)) {}

void ClientEmbedder::SetModel(std::string model) {
  std::unique_lock lock(mu_);
  model_ = std::move(model);
}

void ClientEmbedder::SetCurrentModelFn(std::function<std::string()> current_model) {
  std::unique_lock lock(mu_);
  current_model_ = std::move(current_model);
}

std::string ClientEmbedder::GetModel() const {
  std::shared_lock lock(mu_);
  return model_;
}

void ClientEmbedder::SetClient(std::shared_ptr<const llm::Client> client) {
  std::unique_lock lock(mu_);
  client_ = std::move(client);
  verified_model_.clear();
}

std::string ClientEmbedder::ModelName() const {
  std::function<std::string()> current_model;
  {
    std::shared_lock lock(mu_);
    if (!model_.empty()) return model_;
    current_model = current_model_;
  }
  return current_model ? current_model() : "";
}

// A configured embedding model has to be one of the engine's models: the router sends a
// request for any other name nowhere, and its answer would not say why.
Status ClientEmbedder::CheckModelKnown(const Context& ctx, const llm::Client& client, const std::string& model) {
  {
    std::shared_lock lock(mu_);
    if (verified_model_ == model) return {};
  }
  auto models = client.GetModelsList(ctx);
  if (!models) return wrap(models.error(), "rag: list engine models");
  const bool listed = std::any_of(models->begin(), models->end(), [&](const auto& m) { return m.id == model; });
  if (!listed) {
    return failf("rag: embedding model {} is not a model of the engine; set embedding_model to a model "
                 "listed by the engine, or leave it empty to use the chat model",
                 quoteText(model));
  }
  std::unique_lock lock(mu_);
  verified_model_ = model;
  return {};
}

// A dedicated embedding model runs beside the chat model, but a request can come while it is
// still loading (just after start) or after the engine evicted it. What the engine says then
// varies (503 while loading, a proxy error while its process starts), so the model's state
// decides: true when it did not run and runs now, and the request is worth repeating.
bool ClientEmbedder::WaitUntilRunning(const Context& ctx, const llm::Client& client, const std::string& model) {
  auto status = client.GetModelStatus(ctx, model);
  if (!status || status->status == "loaded" || status->status == "sleeping") return false;
  // A refused load (one that has just begun elsewhere) shows in the wait.
  if (status->status == "unloaded") (void)client.LoadModel(ctx, model);
  return client.WaitForModelLoaded(ctx, model, kModelLoadWait).has_value();
}

Result<Vectors> ClientEmbedder::Embed(const Context& ctx, std::span<const std::string> texts) {
  std::shared_ptr<const llm::Client> client;
  std::string configured;
  std::function<std::string()> current_model;
  {
    std::shared_lock lock(mu_);
    client = client_;
    configured = model_;
    current_model = current_model_;
  }
  if (!client) return fail("rag: embedder client is nil");
  if (!configured.empty()) {
    if (auto known = CheckModelKnown(ctx, *client, configured); !known) return std::unexpected(known.error());
  }
  const std::string model = !configured.empty() ? configured : current_model ? current_model() : "";
  auto embed = [&] {
    return EmbedWithinMicroBatch(texts, [&](std::span<const std::string> batch) {
      return request_embeddings(ctx, *client, model, batch);
    });
  };
  auto vectors = embed();
  if (!vectors && !configured.empty() && WaitUntilRunning(ctx, *client, configured)) vectors = embed();
  if (!vectors) return wrap(vectors.error(), "rag: embedding API call failed");
  return vectors;
}

}  // namespace quenlo::rag
