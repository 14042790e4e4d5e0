// Bringing a database up to date at every start: the schema, columns that older versions lack,
// the remains of an abandoned full-text index, and the encryption of plaintext rows.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "secrets/secrets.h"
#include "store/database.h"

namespace quenlo::store {

// Runs every step in order. Fails only when the schema or an added column fails; the other
// steps log their failures and go on. The encryption step runs only when a key is present.
Status Migrate(Database& db, const secrets::Key& key);

// The column names of `conversations` or `messages`. Any other table name is refused, so no
// caller can steer the lookup elsewhere.
Result<std::set<std::string>> GetTableColumns(Database& db, std::string_view table);

// The steps of Migrate, in their order.
Status migrateAddColumns(Database& db);
void dropFTS5Artifacts(Database& db);
void logStartupSchema(Database& db);
// Encrypts every non-empty plaintext conversation title and summary and every plaintext
// message field. It runs at every start with a key, so rows an older run stored in the clear
// without its key are encrypted once the key is back. The first pass is logged and recorded
// in the setting encryption_migration_done even when it finds nothing; later passes stay
// silent unless they find plaintext.
Status migrateEncryptExistingData(Database& db, const secrets::Key& key);

}  // namespace quenlo::store
