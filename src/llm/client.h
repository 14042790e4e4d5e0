// The program's only HTTP client of the engine (llama-server in router mode). Immutable but
// for the current model name and the LoRA scales it applies; the application replaces the
// whole client when the settings change. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "llm/auxiliary_types.h"
#include "llm/router_types.h"
#include "llm/wire_types.h"

namespace quenlo::llm {

// The engine answered a slot action with a status other than 200.
inline constexpr ErrorKind kSlotRefused{"slot action refused"};
// How a model load ends when the model does not come up: its instance failed, crashed or
// vanished from the list; or the wait ran out with the load still going.
inline constexpr ErrorKind kModelLoadFailed{"model failed to load"};
inline constexpr ErrorKind kModelLoadTimedOut{"model load timed out"};
// The router's refusals that callers take as done: a load of a model already running or
// loading, an unload of one that does not run.
inline constexpr ErrorKind kModelAlreadyRunning{"model already running"};
inline constexpr ErrorKind kModelNotRunning{"model not running"};
// The engine ended a streamed answer with an error event of its own (`data: {"error": …}`), for
// example when the model's output does not match its template's format; the message is the
// engine's.
inline constexpr ErrorKind kStreamEndedWithError{"the engine ended the answer with an error"};

struct ClientTimeouts {
  std::chrono::milliseconds request{std::chrono::seconds(300)};
  std::chrono::milliseconds stream{std::chrono::seconds(900)};
};

// Values of WaitForModelLoaded; tests shrink the pauses.
struct WaitTiming {
  std::chrono::milliseconds poll_timeout{3000};
  std::chrono::milliseconds not_ready_pause{300};
  std::chrono::milliseconds ready_pause{500};
  std::chrono::milliseconds long_running_log{30000};
  int stable_polls_required = 2;
};

struct WaitOptions {
  // Called after every decoded poll with the poll count and the model's status ("polling"
  // while it is not listed).
  std::function<void(int polls, const std::string& status)> progress;
  WaitTiming timing;
};

using ChunkCallback = std::function<Status(const SSEChunk&)>;

class Client {
 public:
  Client(std::string base_url, std::string api_key, ClientTimeouts timeouts = {});

  const std::string& BaseURL() const { return base_url_; }
  // A PEM certificate to trust for a remote engine's HTTPS (its own self-signed one); set
  // before the client is shared.
  void TrustCertificate(std::string pem_file) { ca_file_ = std::move(pem_file); }
  void SetCurrentModel(std::string name);
  std::string GetCurrentModel() const;
  // Adds "Authorization: Bearer <key>" when a key is set.
  void SetAuthHeader(http::Headers& headers) const;

  // Chat completions. The request is changed in place (stream flags, LoRA scales). A stream the
  // engine ends with its error event fails with kStreamEndedWithError, after the chunks before it
  // went to `on_chunk`.
  Status StreamChat(const Context& ctx, ChatCompletionRequest& request, const ChunkCallback& on_chunk) const;
  Result<ChatCompletionResponse> Chat(const Context& ctx, ChatCompletionRequest& request) const;

  // Router operations.
  Result<std::vector<ListedModel>> GetModelsList(const Context& ctx) const;
  Result<ModelStatus> GetModelStatus(const Context& ctx, const std::string& name) const;
  Status LoadModel(const Context& ctx, const std::string& name) const;
  Status UnloadModel(const Context& ctx, const std::string& name) const;
  Status ReloadPresets(const Context& ctx) const;
  Status ReloadModels(const Context& ctx) const;
  Status DeleteModel(const Context& ctx, const std::string& name) const;
  Result<ModelInfo> GetModelInfoByName(const Context& ctx, const std::string& name) const;
  Result<ModelInfo> GetModelInfo(const Context& ctx) const { return GetModelInfoByName(ctx, ""); }
  Result<ServerProps> GetServerProps(const Context& ctx, const std::string& name) const;
  Status WaitForModelLoaded(const Context& ctx, const std::string& name,
                            std::chrono::milliseconds timeout, const WaitOptions& options = {}) const;

  // Auxiliary endpoints.
  Result<EmbeddingResponse> Embedding(const Context& ctx, const EmbeddingRequest& request) const;
  // `model` names the reranking instance; empty means the current model.
  Result<std::vector<RerankResult>> Rerank(const Context& ctx, const std::string& query,
                                           const std::vector<std::string>& documents, int64_t top_n,
                                           const std::string& model = "") const;
  Result<int64_t> CountTokens(const Context& ctx, const std::vector<ChatMessage>& messages) const;
  Result<std::vector<int64_t>> Tokenize(const Context& ctx, const std::string& text) const;
  Result<std::string> ApplyTemplate(const Context& ctx, const std::vector<ChatMessage>& messages) const;
  Result<std::vector<LoraAdapter>> GetLoraAdapters(const Context& ctx) const;
  // The router cannot change adapter scales of a running model, so the scales are kept here
  // and sent with every chat request instead.
  Status SetLoraAdapters(const Context& ctx, const std::vector<LoraAdapter>& adapters);
  void SetLoraScales(std::vector<LoraScale> scales);
  std::vector<LoraScale> GetLoraScales() const;
  Result<std::vector<SlotInfo>> GetSlots(const Context& ctx) const;
  // Saves or restores the current model's slot as `file_name` in the engine's --slot-save-path
  // folder. The router names the model in the query of older builds and in the body of newer
  // ones; both are sent. A transport failure comes back unwrapped; an answer other than 200 is
  // kSlotRefused with the text "<status>: <body>".
  Status SaveSlot(const Context& ctx, int64_t slot, const std::string& file_name) const;
  Status RestoreSlot(const Context& ctx, int64_t slot, const std::string& file_name) const;
  Status HealthCheck(const Context& ctx) const;
  Status StopThinking(const Context& ctx, const std::string& completion_id) const;

 private:
  struct Call {
    std::string method = "GET";
    std::string path;
    std::optional<std::string> body;  // JSON
    std::chrono::milliseconds timeout{0};
  };
  // Sends one request with the ordinary time-out; transport errors come back unwrapped.
  Result<http::Response> send(const Context& ctx, Call call) const;
  // The model query of endpoints that name the current model: "?model=<escaped>" or "".
  std::string current_model_query() const;
  Status slot_action(const Context& ctx, int64_t slot, std::string_view action, const std::string& file_name) const;

  std::string base_url_;
  std::string api_key_;
  std::string ca_file_;
  ClientTimeouts timeouts_;

  mutable std::shared_mutex model_mutex_;
  std::string current_model_;            // guarded by model_mutex_
  std::vector<LoraScale> lora_scales_;   // guarded by model_mutex_
};

// Request bodies: JSON with every invalid UTF-8 byte written as U+FFFD.
std::string EncodeBody(const nlohmann::ordered_json& value);

}  // namespace quenlo::llm
