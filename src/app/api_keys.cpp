/*
 * Turns encrypted settings and environment variables into plain keys in memory, and hands the
 * search keys to the chain builder. A setting that cannot be read leaves its key empty instead of
 * failing the caller.
 */
#include "app/api_keys.h"

#include "common/log.h"
#include "search/build_chain.h"
#include "store/store.h"

namespace quenlo::app {

// An empty result stands for both a switched-off key and an unreadable one; only the latter logs a
// warning.
std::string EngineAPIKey(const config::Config& config, store::Database& db, const secrets::Key& key) {
  if (!config.server_api_key_enabled) return {};
  auto stored = store::GetEncryptedSetting(db, store::kSettingServerAPIKey, key);
  if (!stored) log::warn("[app] the engine key cannot be read; the engine runs with the run's own", {log::err(stored.error())});
  return stored ? *stored : std::string();
}

SearchKeys SearchKeysInEffect(store::Database* db, const secrets::Key& key, const Environment& environment) {
  SearchKeys keys;
  if (db != nullptr) {
    if (auto stored = store::GetEncryptedSetting(*db, store::kSettingSearchOllamaAPIKey, key)) keys.ollama = *stored;
    if (auto stored = store::GetEncryptedSetting(*db, store::kSettingSearchTavilyAPIKey, key)) keys.tavily = *stored;
  }
  // Runs after the stored reads so the variable wins: stored "a" with variable "b" gives "b",
  // while a variable set to nothing keeps "a".
  if (auto value = environment("OLLAMA_API_KEY"); !value.empty()) keys.ollama = value;
  if (auto value = environment("TAVILY_API_KEY"); !value.empty()) keys.tavily = value;
  return keys;
}

std::shared_ptr<search::SearchChain> BuildSearchChain(const SearchKeys& keys) {
  return search::buildSearchChain({.TavilyAPIKey = keys.tavily, .OllamaAPIKey = keys.ollama});
}

}  // namespace quenlo::app
