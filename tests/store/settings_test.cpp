// Plain and encrypted settings.
#include "store/store_fixture.h"

namespace quenlo::testing {
namespace {

class SettingsTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
  // Reads the column directly, without decryption. No row gives nullopt, while an empty stored
  // value gives empty text, and the tests rely on that difference. The name is placed in the SQL
  // as it is, so it must not contain a quote.
  std::optional<std::string> stored(const std::string& name) {
    auto values = RawDb(db_path()).column("SELECT value FROM settings WHERE key = '" + name + "'");
    return values.empty() ? std::nullopt : values.front();
  }
};

TEST_F(SettingsTest, PlainSettingsReadWhatWasLastWritten) {
  // A setting that was never written reads as empty text, not as an error, so a caller cannot tell
  // it from one stored empty.
  EXPECT_EQ(store::GetSetting(db(), "never_written"), "");
  ASSERT_TRUE(store::SetSetting(db(), "theme", "dark"));
  ASSERT_TRUE(store::SetSetting(db(), "theme", "light"));
  EXPECT_EQ(store::GetSetting(db(), "theme"), "light");
  EXPECT_EQ(stored("theme"), "light");
}

TEST_F(SettingsTest, SecretsAreStoredEncryptedAndReadBackPlain) {
  ASSERT_TRUE(store::SetEncryptedSetting(db(), store::kSettingServerAPIKey, "sk-123", kTestKey));
  EXPECT_TRUE(stored("server_api_key")->starts_with("enc:"));
  EXPECT_EQ(store::GetEncryptedSetting(db(), store::kSettingServerAPIKey, kTestKey), "sk-123");
  // Without the key it cannot be read: its stored text is no secret anyone set.
  EXPECT_FALSE(store::GetEncryptedSetting(db(), store::kSettingServerAPIKey, std::nullopt));

  ASSERT_TRUE(store::SetEncryptedSetting(db(), store::kSettingServerAPIKey, "", kTestKey));
  EXPECT_EQ(stored("server_api_key"), "");
  EXPECT_EQ(store::GetEncryptedSetting(db(), store::kSettingServerAPIKey, kTestKey), "");
}

TEST_F(SettingsTest, WithoutKeyASecretIsNeverWritten) {
  ASSERT_TRUE(store::SetEncryptedSetting(db(), store::kSettingSearchTavilyAPIKey, "old", kTestKey));
  auto before = stored("search_tavily_api_key");

  // Without a key the write is refused; it does not fall back to storing plaintext.
  auto written = store::SetEncryptedSetting(db(), store::kSettingSearchTavilyAPIKey, "tvly-new", std::nullopt);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "encrypt setting: data key is unavailable");
  EXPECT_TRUE(written.error().is(secrets::kKeyUnavailable));
  // The refused write must leave the earlier encrypted value untouched.
  EXPECT_EQ(stored("search_tavily_api_key"), before);

  auto broken_key = std::string(5, 'x');  // not an AES key size: encryption itself fails
  auto failed = store::SetEncryptedSetting(db(), store::kSettingSearchOllamaAPIKey, "k", broken_key);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("encrypt setting: create cipher")) << failed.error().message();
  // No row may appear at all, so encryption has to succeed before anything is written.
  EXPECT_EQ(stored("search_ollama_api_key"), std::nullopt);
}

// A plaintext value of an older version reads as stored; an encrypted one the key in use cannot
// open is an error, never its ciphertext (which would be sent as the engine's key).
TEST_F(SettingsTest, OnlyPlaintextOfOlderVersionsReadsAsStored) {
  const std::string foreign = secrets::encryptField("other", std::string(32, 'o')).value();
  const struct {
    std::string stored;
    bool readable;
  } cases[] = {{"plain-old-key", true}, {"QUJDRA==", true}, {"enc:", false}, {foreign, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store::SetSetting(db(), "search_ollama_api_key", c.stored));
    auto read = store::GetEncryptedSetting(db(), "search_ollama_api_key", kTestKey);
    ASSERT_EQ(read.has_value(), c.readable) << c.stored;
    if (c.readable) EXPECT_EQ(*read, c.stored);
    else EXPECT_EQ(read.error().message(), "setting search_ollama_api_key cannot be decrypted with the data key in use");
  }
}

}  // namespace
}  // namespace quenlo::testing
