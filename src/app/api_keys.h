// The keys Quenlo holds for others: the engine's access key and the web search keys. Both live
// encrypted in the database; the environment (OLLAMA_API_KEY, TAVILY_API_KEY) overrides the
// search keys. No key ever goes back to the page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "secrets/secrets.h"

namespace quenlo::store {
class Database;
}
namespace quenlo::search {
class SearchChain;
}

namespace quenlo::app {

// An environment variable's value, empty when unset; tests give a fixed one.
using Environment = std::function<std::string(const std::string& name)>;

struct SearchKeys {
  std::string ollama;
  std::string tavily;
};

// The key the engine is started with: the stored one when the settings switch it on, else none.
std::string EngineAPIKey(const config::Config& config, store::Database& db, const secrets::Key& key);

// The search keys in force: the stored ones (none without a database), each replaced by its
// environment variable when that is set.
SearchKeys SearchKeysInEffect(store::Database* db, const secrets::Key& key, const Environment& environment);

std::shared_ptr<search::SearchChain> BuildSearchChain(const SearchKeys& keys);

}  // namespace quenlo::app
