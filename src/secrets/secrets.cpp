#include "secrets/secrets.h"

#include <algorithm>
#include <array>
#include <bit>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/file_io.h"
#include "common/log.h"
#include "common/time_text.h"

namespace quenlo::secrets {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::string errno_text(int error) { return std::strerror(error); }

Result<std::string> random_bytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return fail(openssl_error());
  }
  return bytes;
}

std::string base64_encode(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

constexpr uint8_t kNotBase64 = 0xFF;

// Each byte's value in the standard alphabet, or kNotBase64.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kNotBase64);
  std::string_view alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}();

// For the quad's character at `position` (0 to 3): each byte's six bits already in the place
// they take among the three bytes the quad writes, in memory order (first byte lowest), so a
// quad is decoded by four look-ups and three ORs. The unused top byte marks a non-Base64 byte.
constexpr uint32_t kNotBase64Bits = 0xFF000000;
using QuadTable = std::array<uint32_t, 256>;
constexpr QuadTable quad_table(int position) {
  QuadTable table{};
  for (size_t c = 0; c < table.size(); ++c) {
    const uint32_t value = kBase64Values[c];
    if (value == kNotBase64) {
      table[c] = kNotBase64Bits;
      continue;
    }
    const uint32_t bits = value << (18 - 6 * position);  // within the quad's 24 bits, first byte highest
    table[c] = (bits >> 16 & 0xFF) | (bits >> 8 & 0xFF) << 8 | (bits & 0xFF) << 16;
  }
  return table;
}
constexpr std::array<QuadTable, 4> kQuadTables = {quad_table(0), quad_table(1), quad_table(2), quad_table(3)};
static_assert(std::endian::native == std::endian::little, "a decoded quad is stored as a little-endian word");

// Why `text` (a multiple of 4 long) is not Base64 with padding at the end: the first bad byte.
Error base64_error(std::string_view text) {
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (kBase64Values[static_cast<unsigned char>(c)] == kNotBase64 || padding > 0) {
      return Error(fmt::format("illegal base64 data at input byte {}", i));
    }
  }
  return Error("illegal base64 data");
}

// Standard alphabet with padding required, as the stored form is always written. One pass
// decodes and checks: stored fields run to hundreds of megabytes, and every listed message
// decodes several.
Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string bytes;
  // Every byte is written below (or the whole is an error): no need to clear them first.
  bytes.resize_and_overwrite(3 * text.size() / 4 - padding, [](char*, size_t size) { return size; });
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  // Every quad but the last: four values, three bytes, no padding. Each writes four bytes, the
  // fourth overwritten by the next quad (the last quad writes at least one).
  const size_t whole = text.empty() ? 0 : text.size() - 4;
  for (size_t i = 0; i < whole; i += 4, in += 4, out += 3) {
    const uint32_t quad = kQuadTables[0][in[0]] | kQuadTables[1][in[1]] | kQuadTables[2][in[2]] | kQuadTables[3][in[3]];
    if (quad & kNotBase64Bits) return fail(base64_error(text));
    std::memcpy(out, &quad, sizeof quad);
  }
  if (text.empty()) return bytes;
  // The last quad, whose padding stands for nothing.
  uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]];
  uint32_t c = padding == 2 ? 0 : kBase64Values[in[2]];
  uint32_t d = padding >= 1 ? 0 : kBase64Values[in[3]];
  if ((a | b | c | d) >= 64) return fail(base64_error(text));
  uint32_t quad = a << 18 | b << 12 | c << 6 | d;
  const unsigned char last[3] = {static_cast<unsigned char>(quad >> 16), static_cast<unsigned char>(quad >> 8),
                                 static_cast<unsigned char>(quad)};
  std::copy_n(last, 3 - padding, out);
  return bytes;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<const EVP_CIPHER*> gcm_for_key(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return failf("crypto/aes: invalid key size {}", key.size());
  }
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Setting AES-GCM up for a key (its schedule and hash tables) costs more than sealing or
// opening a short field, so each thread keeps one context per direction for the last key and
// only sets the nonce per field. Returns nullptr with OpenSSL's error queued on failure.
EVP_CIPHER_CTX* context_for_key(std::string_view key, bool encrypt) {
  struct Cached {
    std::string key;
    CipherContext ctx{nullptr, EVP_CIPHER_CTX_free};
  };
  thread_local std::array<Cached, 2> cache;  // [0] opens, [1] seals
  Cached& cached = cache[encrypt ? 1 : 0];
  if (cached.ctx && cached.key == key) return cached.ctx.get();
  auto cipher = gcm_for_key(key);
  cached.key.clear();
  cached.ctx.reset(EVP_CIPHER_CTX_new());
  if (!cipher || !cached.ctx ||
      EVP_CipherInit_ex(cached.ctx.get(), *cipher, nullptr, bytes_of(key), nullptr, encrypt ? 1 : 0) != 1) {
    cached.ctx.reset();
    return nullptr;
  }
  cached.key = key;
  return cached.ctx.get();
}

Status write_key_file(const std::filesystem::path& path, std::string_view key) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failf("create key dir: {}", ec.message());
  ::chmod(path.parent_path().c_str(), 0700);
  if (auto written = replaceFile(path, key, 0600); !written) {
    return wrap(written.error(), "write key file");
  }
  return {};
}

// Keeps a key file of the wrong length: it may be the user's real key, damaged or not, so a
// new key may only take its place once it is safely aside.
}  // namespace

Result<std::string> LoadOrCreateKey(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (file) {
    // One byte more than a key tells a longer file from a key without reading all of it.
    char content[kKeySize + 1];
    file.read(content, sizeof content);
    if (file.bad()) return failf("read key file: {}", errno_text(errno));
    if (file.gcount() == static_cast<std::streamsize>(kKeySize)) {
      return std::string(content, kKeySize);
    }
    // A key file restored with a line break added, cut short, or emptied: it may still be the
    // key everything is stored with once mended, so it is never replaced.
    return failf("the key file holds {} bytes, a key is {} (a line break added when it was restored?)",
                 file.gcount() > static_cast<std::streamsize>(kKeySize) ? fmt::format("more than {}", kKeySize)
                                                                         : std::to_string(file.gcount()),
                 kKeySize);
  } else if (std::error_code ec; std::filesystem::exists(path, ec) || ec) {
    // It is there but unreadable (permissions, a folder, a lock): never replace a key that
    // may still decrypt everything stored so far.
    return failf("read key file: {}", errno_text(errno));
  }

  auto key = random_bytes(kKeySize);
  if (!key) return wrap(key.error(), "generate key");
  if (auto written = write_key_file(path, *key); !written) return std::unexpected(written.error());
  return key;
}

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  if (auto cipher = gcm_for_key(key); !cipher) return wrap(cipher.error(), "create cipher");
  EVP_CIPHER_CTX* ctx = context_for_key(key, true);
  if (!ctx) return failf("create GCM: {}", openssl_error());
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return wrap(nonce.error(), "generate nonce");

  std::string sealed = *nonce;
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  int length = 0, final_length = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes_of(*nonce)) == 1 &&
            EVP_EncryptUpdate(ctx, out, &length, bytes_of(plaintext), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + length, &final_length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) == 1;
  if (!ok) return failf("seal: {}", openssl_error());
  return base64_encode(sealed);
}

Result<std::string> Decrypt(std::string_view encrypted, std::string_view key) {
  auto data = base64_decode(encrypted);
  if (!data) return wrap(data.error(), "decode base64");
  if (auto cipher = gcm_for_key(key); !cipher) return wrap(cipher.error(), "create cipher");
  EVP_CIPHER_CTX* ctx = context_for_key(key, false);
  if (!ctx) return failf("create GCM: {}", openssl_error());
  if (data->size() < kNonceSize) return fail("ciphertext too short");
  if (data->size() < kNonceSize + kTagSize) return fail("decrypt: cipher: message authentication failed");

  // Opened in place, within the decoded bytes, then moved to the front: no second buffer.
  const size_t body_size = data->size() - kNonceSize - kTagSize;
  auto* nonce = reinterpret_cast<unsigned char*>(data->data());
  auto* body = nonce + kNonceSize;
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + body_size, kTagSize);
  int length = 0, final_length = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, body, &length, body, static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, body + length, &final_length) == 1;
  if (!ok) return fail("decrypt: cipher: message authentication failed");
  data->erase(0, kNonceSize);
  data->resize(body_size);
  return std::move(*data);
}

Result<std::string> encryptField(std::string_view value, const Key& key) {
  if (value.empty()) return std::string();
  if (!key) return fail(kKeyUnavailable);
  auto encrypted = Encrypt(value, *key);
  if (!encrypted) return std::unexpected(encrypted.error());
  return std::string(kEncryptedPrefix) + *encrypted;
}

std::optional<std::string> openField(std::string_view stored, const Key& key) {
  if (!stored.starts_with(kEncryptedPrefix)) return std::string(stored);
  if (!key) return std::nullopt;
  auto plaintext = Decrypt(stored.substr(kEncryptedPrefix.size()), *key);
  if (!plaintext) return std::nullopt;
  return std::move(*plaintext);
}

std::string decryptField(std::string_view stored, const Key& key) {
  return openField(stored, key).value_or(std::string(stored));
}

std::optional<std::string> FieldMemo::open(std::string_view stored, const Key& key) {
  if (!key || !stored.starts_with(kEncryptedPrefix)) return openField(stored, key);
  std::string storedText(stored);
  {
    std::lock_guard lock(mutex_);
    if (key_ != key) {
      plain_.clear();
      key_ = key;
    }
    if (auto known = plain_.find(storedText); known != plain_.end()) return known->second;
  }
  auto readable = openField(stored, key);  // outside the lock: the slow part
  std::lock_guard lock(mutex_);
  if (key_ == key) {
    if (plain_.size() >= capacity_) plain_.clear();
    plain_.emplace(std::move(storedText), readable);
  }
  return readable;
}

}  // namespace quenlo::secrets
