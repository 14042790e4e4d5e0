// Field encryption of a 4 KiB message against OpenSSL's raw AES-256-GCM on the same bytes:
// the difference is what the stored form (nonce draw, Base64, prefix) costs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "secrets/secrets.h"

namespace {

// AES-256 takes a key of exactly 32 bytes, and raw_seal passes only the pointer, so a shorter
// string would be read past its end.
const std::string kKey(32, 'k');
const std::string kText(4096, 'x');

void raw_seal(benchmark::State& state) {
  // Twelve bytes is GCM's default nonce length in OpenSSL, so no call to set it is needed.
  unsigned char nonce[12], tag[16];
  // GCM ciphertext is as long as its plaintext, so 4096 bytes hold it all and one buffer serves
  // every iteration.
  std::string out(kText.size(), '\0');
  for (auto _ : state) {
    RAND_bytes(nonce, sizeof nonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                       reinterpret_cast<const unsigned char*>(kKey.data()), nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(kText.data()), static_cast<int>(kText.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + length, &length);
    // The tag exists only once EVP_EncryptFinal_ex has run, so it is read after that and before
    // the context is freed.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(raw_seal)->Name("encrypt_4KiB/baseline");

void encrypt_field(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::secrets::encryptField(kText, kKey));
}
BENCHMARK(encrypt_field)->Name("encrypt_4KiB/encryptField");

void decrypt_field(benchmark::State& state) {
  // Sealed once before the loop, so the timing covers decryption alone.
  const std::string stored = quenlo::secrets::encryptField(kText, kKey).value();
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::secrets::decryptField(stored, kKey));
}
BENCHMARK(decrypt_field)->Name("encrypt_4KiB/decryptField");

}  // namespace
