// Named settings kept in the database. Secrets (API keys) go through the encrypted pair, which
// never stores a secret in the clear; other settings are plain text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "secrets/secrets.h"
#include "store/database.h"

namespace quenlo::store {

inline constexpr std::string_view kSettingServerAPIKey = "server_api_key";
inline constexpr std::string_view kSettingSearchOllamaAPIKey = "search_ollama_api_key";
inline constexpr std::string_view kSettingSearchTavilyAPIKey = "search_tavily_api_key";
inline constexpr std::string_view kSettingEncryptionMigrationDone = "encryption_migration_done";

// The value of a setting; a setting never written reads as empty text. 10 s deadline.
Result<std::string> GetSetting(Database& db, std::string_view name);
// Writes or replaces a setting. 10 s deadline.
Status SetSetting(Database& db, std::string_view name, std::string_view value);

// Reads a secret setting: decrypted when stored encrypted; a plaintext value from an older
// version comes back as stored. One that cannot be decrypted (no data key, another key) is an
// error: its stored form is no secret anyone set, and sending it would be wrong.
Result<std::string> GetEncryptedSetting(Database& db, std::string_view name, const secrets::Key& key);
// Stores a secret setting encrypted; empty text is stored as empty text (clearing it). Without
// a key (secrets::kKeyUnavailable), or when encryption fails, nothing is written and the error
// says why ("encrypt setting: data key is unavailable").
Status SetEncryptedSetting(Database& db, std::string_view name, std::string_view value,
                           const secrets::Key& key);

}  // namespace quenlo::store
