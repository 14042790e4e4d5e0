// The data key and field encryption. Conversation text and API keys are stored as
// "enc:" + Base64(nonce[12] | AES-256-GCM ciphertext | tag[16]); values without the prefix are
// plaintext from older versions (or from an older run without a key), and read back unchanged.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace quenlo::secrets {

inline constexpr size_t kKeySize = 32;
inline constexpr std::string_view kEncryptedPrefix = "enc:";

// The data key. Absent when it could not be loaded; nothing that needs it is stored then.
using Key = std::optional<std::string>;

// A value cannot be stored encrypted because no data key was loaded.
inline constexpr ErrorKind kKeyUnavailable{"data key is unavailable"};

// Loads the 32-byte key file or creates it (folder 0700, file 0600). A missing file is
// created. A file of the wrong length is moved aside (never destroyed) before a new key is
// written; when it cannot be moved, that is an error and the file stays as it is. A file that
// exists but cannot be read is an error too: replacing it would make every value encrypted
// under it unreadable.
Result<std::string> LoadOrCreateKey(const std::filesystem::path& path);

// Base64 of nonce | ciphertext | tag. Errors: "create cipher: …", "generate nonce: …".
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
// Takes the text without the "enc:" prefix. Errors: "decode base64: …", "ciphertext too
// short", "decrypt: …".
Result<std::string> Decrypt(std::string_view encrypted, std::string_view key);

// The stored form of one value: "enc:…", or the empty text for an empty value. A value is
// never stored in the clear: without a key it fails with kKeyUnavailable, and a failed
// encryption fails with Encrypt's error.
Result<std::string> encryptField(std::string_view value, const Key& key);
// The readable form of one stored value; anything that cannot be decrypted comes back exactly
// as stored. Never fails.
std::string decryptField(std::string_view stored, const Key& key);

// decryptField for values read again and again, such as the titles of the conversation list:
// remembers each stored form's readable form. A stored form never changes its meaning (its
// nonce is random), so nothing remembered goes stale; another key starts afresh. Holds at
// most `capacity` values and forgets them all when full. Thread-safe.
class FieldMemo {
 public:
  explicit FieldMemo(size_t capacity = 20000) : capacity_(capacity) {}
  std::string decrypt(std::string_view stored, const Key& key);

 private:
  std::mutex mutex_;
  Key key_;                                             // guarded by mutex_
  std::unordered_map<std::string, std::string> plain_;  // stored → readable; guarded by mutex_
  const size_t capacity_;
};

}  // namespace quenlo::secrets
