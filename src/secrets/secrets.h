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
// created. A file that exists but cannot be read, or holds another number of bytes, is an error
// and stays as it is: replacing it would make every value encrypted under it unreadable, and a
// key restored with a line break added is still the key once the break is taken out.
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
// The readable form of one stored value: the value itself when it is not encrypted; none when
// it is encrypted and cannot be opened (no key, another key, damaged).
std::optional<std::string> openField(std::string_view stored, const Key& key);
// As openField, with anything that cannot be decrypted coming back exactly as stored, for texts
// that are shown as they are (a message). Never fails.
std::string decryptField(std::string_view stored, const Key& key);

// openField for values read again and again, such as the titles of the conversation list:
// remembers each stored form's readable form. A stored form never changes its meaning (its
// nonce is random), so nothing remembered goes stale; another key starts afresh. Holds at
// most `capacity` values and forgets them all when full. Thread-safe.
class FieldMemo {
 public:
  explicit FieldMemo(size_t capacity = 20000) : capacity_(capacity) {}
  std::optional<std::string> open(std::string_view stored, const Key& key);

 private:
  std::mutex mutex_;
  Key key_;  // guarded by mutex_
  std::unordered_map<std::string, std::optional<std::string>> plain_;  // stored → readable; guarded by mutex_
  const size_t capacity_;
};

}  // namespace quenlo::secrets
