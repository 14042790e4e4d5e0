/*
 * Serves the settings page's calls and carries each change through to the parts already running. A
 * configuration change is merged and validated while the held configuration is being changed, then
 * pushed to the chat service, the embedder, the engine's client and the search chain. Keys take
 * another way: they are stored encrypted in the database and need the running services, while the
 * configuration can be read and changed before those exist.
 */
#include "app/settings_methods.h"

#include "app/running_binding.h"
#include "chat/service.h"
#include "common/log.h"
#include "rag/embedder.h"
#include "store/store.h"

namespace quenlo::app {

using Json = nlohmann::ordered_json;

// The flags tell the page whether a key exists. `GetSearchAPIKeys` fills only them, so its reply
// carries both key texts empty.
void to_json(Json& j, const SearchAPIKeys& keys) {
  j = {{"ollama_api_key", keys.ollama_api_key},
       {"tavily_api_key", keys.tavily_api_key},
       {"ollama_api_key_set", keys.ollama_api_key_set},
       {"tavily_api_key_set", keys.tavily_api_key_set}};
}

// A missing member becomes an empty string, which `SetSearchAPIKeys` takes as "leave the stored
// key". The two flags are output only and are not read. A member that is present but not a string
// makes the JSON library throw.
void from_json(const Json& j, SearchAPIKeys& keys) {
  keys.ollama_api_key = j.value("ollama_api_key", "");
  keys.tavily_api_key = j.value("tavily_api_key", "");
}

// Methods bound with `bindRunning` receive the running services as their first argument; the
// plainly bound ones must cope without them, as `takeEffect` does.
void SettingsMethods::registerMethods(bridge::Dispatcher& d) {
  using bridge::bind_method;
  const RunningRecord& running = deps_.running;
  bind_method(d, "GetConfig", [this] { return config::ToJson(GetConfig()); });
  bind_method(d, "UpdateConfig", [this](const Json& patch) { return UpdateConfig(patch); });
  bind_method(d, "GetSearchAPIKeys", [this] { return GetSearchAPIKeys(); });
  bindRunning(d, running, "SetSearchAPIKeys",
              [this](const Running& r, const SearchAPIKeys& keys) { return SetSearchAPIKeys(r, keys); });
  bindRunning(d, running, "HasServerAPIKey", [this](const Running& r) { return HasServerAPIKey(r); });
  bindRunning(d, running, "SetServerAPIKey",
              [this](const Running& r, const std::string& key) { return SetServerAPIKey(r, key); });
  bind_method(d, "SelectImageFile", [this] { return SelectImageFile(); });
}

config::Config SettingsMethods::GetConfig() { return deps_.config.current(); }

// Reads the patch on top of the held configuration inside `apply`, so that members it does not
// name keep their present values. If parsing or validation fails, the held configuration stays
// untouched and nothing takes effect.
Status SettingsMethods::UpdateConfig(const Json& patch) {
  bool applied = false;
  bool auxiliaryChanged = false;
  auto saved = deps_.config.apply([&](config::Config& held) -> Status {
    auto changed = config::FromJson(patch, held);
    if (!changed) return wrap(changed.error(), "配置验证失败");
    if (auto valid = config::Validate(*changed); !valid) return wrap(valid.error(), "配置验证失败");
    // Must be compared before the move below overwrites the old values.
    auxiliaryChanged = changed->reranker_model_path != held.reranker_model_path ||
                       changed->embedding_model != held.embedding_model;
    held = std::move(*changed);
    applied = true;
    return {};
  });
  // A failed save still holds the change (the next save writes it), so it takes effect too.
  if (applied) takeEffect(*deps_.config.get());
  // Set only after validation has passed, so a refused patch never reaches the engine here. If the
  // engine does not take the new models, that is logged and the caller still gets the result of
  // the save.
  if (auxiliaryChanged) {
    if (auto reloaded = deps_.engine.auxiliaryModelsChanged(); !reloaded) {
      log::warn("[config] the engine did not take the new reranker or embedding model", {log::err(reloaded.error())});
    }
  }
  return saved;
}

// Works before the services run as well: the engine's client is then replaced with an empty key,
// and the rest is skipped.
void SettingsMethods::takeEffect(const config::Config& config) {
  const Running* running = deps_.running.get();
  if (running) running->service.UpdateConfig(config);
  // A dedicated embedding model takes effect at once, so an upload never silently embeds with
  // another model than the one the settings name.
  if (running && running->engineEmbedder) {
    // Without a dedicated embedding model the engine's current model does the embedding.
    running->engineEmbedder->SetModel(config.embedding_model.empty() ? deps_.engine.currentModel()
                                                                     : config.embedding_model);
  }
  const std::string engineKey = running ? EngineAPIKey(config, running->db, running->encKey) : std::string();
  auto engineClient = deps_.engine.replaceClient(config, engineKey);
  if (!running) return;
  // The chat service has to be handed the new client, or it would go on with the one just
  // replaced.
  running->service.UpdateClient(engineClient);
  running->service.UpdateSearchChain(
      BuildSearchChain(SearchKeysInEffect(&running->db, running->encKey, deps_.environment)));
}

// Reports whether each key is in effect, not the key itself. Before the services run there is no
// database to ask, so the lookup gets a null one together with the environment.
SearchAPIKeys SettingsMethods::GetSearchAPIKeys() {
  const Running* running = deps_.running.get();
  const auto keys = running ? SearchKeysInEffect(&running->db, running->encKey, deps_.environment)
                            : SearchKeysInEffect(nullptr, {}, deps_.environment);
  return {.ollama_api_key_set = !keys.ollama.empty(), .tavily_api_key_set = !keys.tavily.empty()};
}

// Stores the keys one after the other and stops at the first failure, so the first may be saved
// when the second is not.
Status SettingsMethods::SetSearchAPIKeys(const Running& running, const SearchAPIKeys& keys) {
  struct Field {
    std::string_view setting;
    // Refers into the caller's `keys`, so a Field must not outlive this call.
    const std::string& value;
    const char* context;
  };
  const Field fields[] = {{store::kSettingSearchOllamaAPIKey, keys.ollama_api_key, "save ollama api key"},
                          {store::kSettingSearchTavilyAPIKey, keys.tavily_api_key, "save tavily api key"}};
  for (const auto& field : fields) {
    if (field.value.empty()) continue;  // an empty field leaves the stored key as it is
    if (auto stored = store::SetEncryptedSetting(running.db, field.setting, field.value, running.encKey); !stored) {
      return wrap(stored.error(), field.context);
    }
  }
  return {};
}

bool SettingsMethods::HasServerAPIKey(const Running& running) {
  return !EngineAPIKey(deps_.config.current(), running.db, running.encKey).empty();
}

// Unlike the search keys, an empty key is not skipped here but passed on to be stored.
Status SettingsMethods::SetServerAPIKey(const Running& running, const std::string& key) {
  return store::SetEncryptedSetting(running.db, store::kSettingServerAPIKey, key, running.encKey);
}

Result<std::string> SettingsMethods::SelectImageFile() {
  auto chosen = deps_.desktop.OpenFile("选择图片", {{"图片文件", "*.jpg;*.jpeg;*.png;*.gif;*.webp;*.bmp;*.svg"}});
  if (!chosen) return wrap(chosen.error(), "选择文件失败");
  // An empty path is returned as a success but not remembered, as there is no image to show.
  if (!chosen->empty()) deps_.shownImages.rememberPicked(*chosen);
  return chosen;
}

}  // namespace quenlo::app
