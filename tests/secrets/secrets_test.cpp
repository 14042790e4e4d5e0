// The data key file and the stored "enc:" form.
#include "secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace quenlo::secrets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tests pass these where a Key is wanted and dereference them where Encrypt and Decrypt take a
// plain string; std::nullopt stands for no key at all.
const Key kKey = std::string(32, 'k');
const Key kOtherKey = std::string(32, 'o');

// The mask drops the file type bits, so the result compares directly with 0700 or 0600. If stat
// fails, info keeps its zeros and the mode reads as 0, which matches neither.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The "data" folder does not exist beforehand, so the call has to create it as well as the key
// file.
TEST(KeyFile, CreatedWithPrivateModesAndReadBackUnchanged) {
  TempDir dir;
  auto path = dir / "data" / ".enc_key";
  auto created = LoadOrCreateKey(path);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->size(), kKeySize);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), *created) << "the file is the 32 raw bytes, nothing else";
  // The second call finds the file in place and has to return those bytes; generating a new key
  // here would lose all fields sealed under the first.
  EXPECT_EQ(LoadOrCreateKey(path), created);
}

// The first case is a good key with a line break added, as a text editor might leave it. It is
// refused, not trimmed. The message gives the exact size for short files but just "more than 32"
// for long ones.
TEST(KeyFile, AFileOfAnotherLengthIsAnErrorAndStaysAsItIs) {
  const struct {
    std::string content;
    std::string told;
  } cases[] = {{std::string(32, 'x') + "\n", "holds more than 32 bytes"},
               {std::string(31, 'x'), "holds 31 bytes"},
               {"", "holds 0 bytes"}};
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / ".enc_key";
    write_file(path, c.content);
    auto key = LoadOrCreateKey(path);
    ASSERT_FALSE(key) << c.told;
    EXPECT_NE(key.error().message().find(c.told), std::string::npos) << key.error().message();
    EXPECT_EQ(read_file(path), c.content) << "never replaced";
    // Counts the folder's entries. One means the key file alone, with no temporary or backup file
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing beside it";
  }
}

TEST(KeyFile, UnreadableKeyIsAnErrorAndNeverReplaced) {
  // Permission bits do not stop root from reading, so clearing them would prove nothing in that
  // case.
  if (::geteuid() == 0) {
    // Root reads any file; a folder in the key's place is just as unreadable as a key.
    TempDir dir;
    fs::create_directories(dir / ".enc_key");
    EXPECT_FALSE(LoadOrCreateKey(dir / ".enc_key"));
    EXPECT_TRUE(fs::is_directory(dir / ".enc_key"));
    return;
  }
  TempDir dir;
  auto path = dir / ".enc_key";
  write_file(path, std::string(32, 'k'));
  fs::permissions(path, fs::perms::none);
  auto key = LoadOrCreateKey(path);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().message().starts_with("read key file: "));
  // Read permission comes back so that the test itself can compare the bytes.
  fs::permissions(path, fs::perms::owner_read);
  EXPECT_EQ(read_file(path), std::string(32, 'k'));
}

// Repeated text must not be recognisable in storage. Text that already starts with "enc:" is
// sealed like other text and gets a second prefix. For "hello" the size is 5 + 28 = 33 bytes,
// which is 44 Base64 characters, or 48 with the prefix.
TEST(FieldEncryption, SameTextTwiceGivesDifferentStoredFormsThatBothReadBack) {
  for (const std::string& text : std::vector<std::string>{"hello", "中文 text", "enc:looks encrypted", std::string(5000, 'z')}) {
    auto first = encryptField(text, kKey).value();
    auto second = encryptField(text, kKey).value();
    EXPECT_TRUE(first.starts_with("enc:"));
    EXPECT_NE(first, second);
    // nonce + ciphertext + tag, Base64 with padding
    EXPECT_EQ(first.size(), 4 + 4 * ((text.size() + 28 + 2) / 3));
    EXPECT_EQ(decryptField(first, kKey), text);
    EXPECT_EQ(decryptField(second, kKey), text);
  }
}

TEST(FieldEncryption, WhatCannotBeDecryptedReadsBackExactlyAsStored) {
  auto stored = encryptField("secret", kKey).value();
  std::string tampered = stored;
  // The replacement is still a Base64 character and differs from the old one, so decoding succeeds
  // and the failure has to come from decryption.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  struct Case { std::string stored; Key key; };
  for (const auto& [value, key] : std::initializer_list<Case>{
           {"enc:", kKey},                  // shorter than a nonce
           {stored, kOtherKey},             // another key
           {tampered, kKey},                // one character changed
           {"enc:!!!!", kKey},              // not Base64
           {"aGVsbG8gd29ybGQ=", kKey},      // old plaintext that looks like Base64
           {stored, std::nullopt}}) {       // no key at all
    EXPECT_EQ(decryptField(value, key), value);
  }
  // After failures and another key, the same key opens the field again.
  EXPECT_EQ(decryptField(stored, kKey), "secret");
}

// Empty text is handled before the key is looked at, so it succeeds even with no key. Other text
// without a usable key is an error, and a missing key can be told from one of the wrong length by
// kKeyUnavailable.
TEST(FieldEncryption, EmptyTextStaysEmptyAndNothingElseIsStoredInTheClear) {
  EXPECT_EQ(encryptField("", kKey), "");
  EXPECT_EQ(encryptField("", std::nullopt), "");

  auto withoutKey = encryptField("plain", std::nullopt);
  ASSERT_FALSE(withoutKey);
  EXPECT_TRUE(withoutKey.error().is(kKeyUnavailable));
  auto brokenKey = encryptField("plain", std::string(5, 'x'));
  ASSERT_FALSE(brokenKey);
  EXPECT_EQ(brokenKey.error().message(), "create cipher: crypto/aes: invalid key size 5");
}

TEST(FieldMemo, ReadsAsOpenFieldAndNeverAcrossKeys) {
  FieldMemo memo(2);  // small: the third value empties it
  const std::vector<std::string> texts{"alpha", "beta", "gamma"};
  std::vector<std::string> stored;
  for (const auto& text : texts) stored.push_back(encryptField(text, kKey).value());
  // The second round asks again for values that may have been dropped in between, so the answer
  // must be the same whether it is remembered or decrypted anew.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(memo.open(stored[i], kKey), texts[i]);
  }
  // A value sealed under another key, or read without one, cannot be opened: it is not its text.
  EXPECT_EQ(memo.open(stored[0], kOtherKey), std::nullopt);
  // The memo already knows this value's text from the rounds above, so it must take the key into
  // account before answering.
  EXPECT_EQ(memo.open(stored[0], std::nullopt), std::nullopt);
  EXPECT_EQ(decryptField(stored[0], kOtherKey), stored[0]) << "a message is shown as stored";
  EXPECT_EQ(memo.open(stored[0], kKey), "alpha");
  EXPECT_EQ(memo.open("plain title", kKey), "plain title");
}

// Each input passes the steps before the one it is meant to fail: the empty string decodes to zero
// bytes and is too short, "abc" is not padded Base64, and the last is well formed but sealed under
// another key.
TEST(Encrypt, ErrorsNameTheStep) {
  EXPECT_EQ(Encrypt("x", "short").error().message(), "create cipher: crypto/aes: invalid key size 5");
  EXPECT_EQ(Decrypt("", *kKey).error().message(), "ciphertext too short");
  EXPECT_TRUE(Decrypt("abc", *kKey).error().message().starts_with("decode base64: "));
  EXPECT_TRUE(Decrypt(*Encrypt("x", *kKey), *kOtherKey).error().message().starts_with("decrypt: "));
}

}  // namespace
}  // namespace quenlo::secrets
