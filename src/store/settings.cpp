/*
 * Reads and writes named text values, one row per name; the encrypted pair wraps the plain pair,
 * turning a value into its stored form before a write and back after a read.
 */
#include "store/settings.h"

namespace quenlo::store {

Result<std::string> GetSetting(Database& db, std::string_view name) {
  auto rows = query(db, db.operation_context(), "SELECT value FROM settings WHERE key = ?", name);
  if (!rows) return wrap(rows.error(), "get setting");
  auto found = rows->next();
  if (!found) return wrap(found.error(), "get setting");
  // A missing row and a stored empty value look the same to the caller.
  if (!*found) return std::string();
  return rows->row().text(0);
}

Status SetSetting(Database& db, std::string_view name, std::string_view value) {
  auto written = db.execute(db.operation_context(),
                            "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", name, value);
  if (!written) return wrap(written.error(), "set setting");
  return {};
}

Result<std::string> GetEncryptedSetting(Database& db, std::string_view name,
                                        const secrets::Key& key) {
  auto stored = GetSetting(db, name);
  if (!stored) return stored;
  auto opened = secrets::openField(*stored, key);
  // The message gives the setting's name, not its stored text.
  if (!opened) return failf("setting {} cannot be decrypted with the data key in use", name);
  return std::move(*opened);
}

Status SetEncryptedSetting(Database& db, std::string_view name, std::string_view value,
                           const secrets::Key& key) {
  // Encrypting comes before the write, so a failure here leaves the earlier value in place.
  auto encrypted = secrets::encryptField(value, key);
  if (!encrypted) return wrap(encrypted.error(), "encrypt setting");
  return SetSetting(db, name, *encrypted);
}

}  // namespace quenlo::store
