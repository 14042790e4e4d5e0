// The configuration methods, the engine client and search chain built from it, and the API
// keys: the web search keys and the engine's access key live encrypted in the database, the
// environment may override the search keys, and no key ever goes back to the page.
#include "app/app.h"
#include "rag/embedder.h"

#include "common/log.h"
#include "search/build_chain.h"
#include "store/store.h"

namespace quenlo::app {
namespace {

constexpr std::string_view kOllamaKeyVariable = "OLLAMA_API_KEY";
constexpr std::string_view kTavilyKeyVariable = "TAVILY_API_KEY";

}  // namespace

// Writes the key texts as well as the flags. What keeps the keys from the page is that
// GetSearchAPIKeys leaves the texts empty, so an object filled with real keys must not be returned
// through here.
void to_json(nlohmann::ordered_json& j, const SearchAPIKeys& keys) {
  j = {{"ollama_api_key", keys.ollama_api_key},
       {"tavily_api_key", keys.tavily_api_key},
       {"ollama_api_key_set", keys.ollama_api_key_set},
       {"tavily_api_key_set", keys.tavily_api_key_set}};
}

// A missing field reads as "", which SetSearchAPIKeys takes as "leave this key alone". The two
// flags are ignored on the way in.
void from_json(const nlohmann::ordered_json& j, SearchAPIKeys& keys) {
  keys.ollama_api_key = j.value("ollama_api_key", "");
  keys.tavily_api_key = j.value("tavily_api_key", "");
}

config::Config App::GetConfig() { return config_.current(); }

// An invalid configuration changes nothing. After that the result of saving is kept until the end,
// and the service, the embedder, the engine client and the search chain are given the new values
// whatever it is.
Status App::UpdateConfig(config::Config config) {
  if (auto valid = config::Validate(config); !valid) return wrap(valid.error(), "配置验证失败");
  auto saved = config_.change([&](config::Config& held) { held = config; });
  auto* chatService = service();
  if (chatService) chatService->UpdateConfig(config);
  // A dedicated embedding model takes effect at once, so an upload never silently embeds with
  // another model than the one the settings name.
  auto embedder = ready_ ? std::dynamic_pointer_cast<rag::ClientEmbedder>(ragEmbedder_) : nullptr;
  if (embedder) {
    // An empty embedding model means that the session's current model embeds too: with "" and
    // current model "m", the embedder is set to "m".
    embedder->SetModel(config.embedding_model.empty() ? session_->currentModel() : config.embedding_model);
  }
  // Must follow the change of the held configuration: serverAPIKey() reads the key's on/off switch
  // from there, so an earlier call would build the client by the old setting.
  auto engineClient = session_->replaceClient(config, serverAPIKey());
  auto chain = buildSearchChain();
  if (chatService) {
    chatService->UpdateClient(engineClient);
    chatService->UpdateSearchChain(chain);
  }
  return saved;
}

// Settles each key separately. A non-empty environment value replaces the stored one: stored "a"
// and environment "b" give "b", while an empty environment value leaves "a". Without a database,
// or when a stored key cannot be read, only the environment counts.
std::pair<std::string, std::string> App::searchKeysInEffect() {
  std::string ollama, tavily;
  if (auto* db = database()) {
    if (auto stored = store::GetEncryptedSetting(*db, store::kSettingSearchOllamaAPIKey, encKey_)) ollama = *stored;
    if (auto stored = store::GetEncryptedSetting(*db, store::kSettingSearchTavilyAPIKey, encKey_)) tavily = *stored;
  }
  if (auto value = environment(std::string(kOllamaKeyVariable)); !value.empty()) ollama = value;
  if (auto value = environment(std::string(kTavilyKeyVariable)); !value.empty()) tavily = value;
  return {ollama, tavily};
}

std::shared_ptr<search::SearchChain> App::buildSearchChain() {
  auto [ollama, tavily] = searchKeysInEffect();
  return search::buildSearchChain({.TavilyAPIKey = tavily, .OllamaAPIKey = ollama});
}

SearchAPIKeys App::GetSearchAPIKeys() {
  auto [ollama, tavily] = searchKeysInEffect();
  return {.ollama_api_key_set = !ollama.empty(), .tavily_api_key_set = !tavily.empty()};
}

// An empty key means "no change", so this method cannot clear a key, and two empty keys succeed
// even before the database exists. The keys are stored one after the other: if the second fails,
// the first stays saved.
Status App::SetSearchAPIKeys(const SearchAPIKeys& keys) {
  if (keys.ollama_api_key.empty() && keys.tavily_api_key.empty()) return {};
  auto* db = database();
  if (!db) return fail(std::string(kNotReady));
  if (!keys.ollama_api_key.empty()) {
    if (auto stored = store::SetEncryptedSetting(*db, store::kSettingSearchOllamaAPIKey, keys.ollama_api_key, encKey_);
        !stored) {
      return wrap(stored.error(), "save ollama api key");
    }
  }
  if (!keys.tavily_api_key.empty()) {
    if (auto stored = store::SetEncryptedSetting(*db, store::kSettingSearchTavilyAPIKey, keys.tavily_api_key, encKey_);
        !stored) {
      return wrap(stored.error(), "save tavily api key");
    }
  }
  return {};
}

// Returns "" when there is no configuration, the key is switched off, there is no database or the
// stored key cannot be read; callers cannot tell these cases apart. HasServerAPIKey therefore
// answers false for a stored key that is switched off.
std::string App::serverAPIKey() {
  auto config = config_.get();
  auto* db = database();
  if (!config || !config->server_api_key_enabled || !db) return {};
  auto stored = store::GetEncryptedSetting(*db, store::kSettingServerAPIKey, encKey_);
  return stored ? *stored : std::string();
}

bool App::HasServerAPIKey() { return !serverAPIKey().empty(); }

Status App::SetServerAPIKey(const std::string& key) {
  auto* db = database();
  if (!db) return fail(std::string(kNotReady));
  // Unlike the search keys, an empty key is not skipped here but passed on to the store.
  return store::SetEncryptedSetting(*db, store::kSettingServerAPIKey, key, encKey_);
}

Result<std::string> App::SelectImageFile() {
  auto chosen = options_.desktop->OpenFile("选择图片", {{"图片文件", "*.jpg;*.jpeg;*.png;*.gif;*.webp;*.bmp;*.svg"}});
  if (!chosen) return wrap(chosen.error(), "选择文件失败");
  return chosen;
}

}  // namespace quenlo::app
