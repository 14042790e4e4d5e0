// Capability detection against the running engine: the model information and the engine
// properties are asked for in parallel, the configured model file's header fills the gaps.
#include <future>

#include "chat/capabilities.h"
#include "chat/service.h"
#include "common/log.h"

namespace quenlo::chat {
namespace {

// One context carries this limit for both parallel requests, so the ten seconds cover the pair and
// not each request.
constexpr auto kDetectionTimeout = std::chrono::seconds(10);

// An empty path becomes an error result, so callers treat a missing path and an unreadable file
// alike.
Result<system::GGUFMetadata> readHeader(const std::filesystem::path& path) {
  if (path.empty()) return fail("no model path configured");
  return system::ParseGGUFMetadataCached(path);
}

// A header that failed to parse counts as no MTP. The caller skips this check for an empty path,
// which keeps the warning for files that were configured but could not be read.
bool detectHasMTP(const std::filesystem::path& path, const Result<system::GGUFMetadata>& header) {
  if (!header) {
    log::warn("[model] GGUF parse failed for MTP detection", {{"path", path.string()}, log::err(header.error())});
    return false;
  }
  if (header->HasMTP) log::info("[model] MTP support detected from GGUF metadata", {{"path", path.string()}});
  return header->HasMTP;
}

double resolveNParams(const llm::ModelInfo& info, const Result<system::GGUFMetadata>& header) {
  double known = info.meta ? info.meta->n_params : 0;
  // Without a header the resolver gets a null pointer, and without engine metadata a known count
  // of 0.
  return system::ResolveNParams(header ? &*header : nullptr, known);
}

}  // namespace

Status Service::DetectModelArchitectureForModel(const std::string& modelName) {
  struct Inputs {
    std::shared_ptr<llm::Client> client;
    std::shared_ptr<const config::Config> config;
    std::optional<llm::ServerProps> cached;  // props fetched during the switch, used once
  };
  auto context = Context::background().with_timeout(kDetectionTimeout);
  // All three values are taken in one withState call so that they belong to the same state. The
  // exchange empties cachedProps, so the next detection asks the engine again.
  auto [client, config, cached] = withState([](State& state) {
    return Inputs{state.client, state.config, std::exchange(state.cachedProps, std::nullopt)};
  });

  // Both tasks capture locals by reference, so both futures must be finished before this function
  // returns.
  auto infoTask = std::async(std::launch::async, [&]() -> Result<llm::ModelInfo> {
    if (!client) return fail("llm client is nil");
    return client->GetModelInfoByName(context, modelName);
  });
  auto propsTask = std::async(std::launch::async, [&]() -> Result<llm::ServerProps> {
    if (cached) return *cached;
    if (!client) return fail("llm client is nil");
    return client->GetServerProps(context, modelName);
  });
  auto info = infoTask.get();
  auto props = propsTask.get();
  // Only missing model information ends the detection, and the stored capabilities then stay as
  // they were. Failed properties go on as an empty optional and a failed header as a null pointer.
  if (!info) return wrap(info.error(), "failed to get model info");

  auto modelPath = resolveModelPath(*config);
  auto header = readHeader(modelPath);
  CapabilityInputs inputs{*info, props ? std::optional(*props) : std::nullopt, header ? &*header : nullptr};
  auto caps = deriveCapabilities(inputs);
  caps.has_mtp = !modelPath.empty() && detectHasMTP(modelPath, header);
  caps.n_params = resolveNParams(*info, header);
  // A switch names the model before detection runs; only without one does the engine's name count.
  withState([&](State& state) {
    state.modelCaps = caps;
    if (state.detectedModelName.empty()) state.detectedModelName = info->name;
  });

  log::info("[model] detected capabilities",
            {{"name", info->name}, {"model", modelName}, {"server_caps", info->capabilities},
             {"image", caps.image_input}, {"audio", caps.audio_input}, {"text", caps.text_input},
             {"reasoning", caps.reasoning}, {"thinking_mode", caps.thinking_mode},
             {"soft_switch", caps.soft_switch_support}});
  // A model was just loaded: its prompt cache is empty.
  warmup_.forget();
  // This has to follow forget(): the warm-up skips a key it holds as warm, so an unchanged prompt
  // would not be sent to the newly loaded model.
  warmSystemPrompt();
  return {};
}

void Service::noteStreamedReasoning(const TurnSnapshot& turn, const StreamAccumulator& acc) {
  if (turn.caps.reasoning || (acc.reasoningText.empty() && acc.savedThinking.empty())) return;
  // Only while the model of the turn is still the one in use: a switch during the turn has
  // detected the next model already.
  auto learned = withState([&](State& state) -> std::optional<llm::ModelCapabilities> {
    if (state.detectedModelName != turn.detectedModelName || state.modelCaps.reasoning) return std::nullopt;
    state.modelCaps.reasoning = true;
    if (state.modelCaps.thinking_mode == "none" || state.modelCaps.thinking_mode.empty()) {
      state.modelCaps.thinking_mode = "reasoning";
    }
    return state.modelCaps;
  });
  if (!learned) return;
  log::info("[model] reasoning seen in the stream", {{"model", turn.detectedModelName}});
  emitForConv(acc.conversationID, "model_capabilities", Json(*learned));
}

// A failed lookup leaves the name empty and detection still runs with it; without a client it then
// ends in that function's "llm client is nil" error.
Status Service::DetectModelArchitecture() {
  auto client = withState([](const State& state) { return state.client; });
  std::string name;
  if (client) {
    auto context = Context::background().with_timeout(kDetectionTimeout);
    if (auto info = client->GetModelInfo(context)) name = info->name;
  }
  return DetectModelArchitectureForModel(name);
}

}  // namespace quenlo::chat
