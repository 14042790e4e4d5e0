// Loading config.json from real files: creation, errors, repair, migration, and the fall-back
// to defaults for invalid values with the user's file kept.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "config/config.h"
#include "common/file_io.h"
#include "temp_folder.h"

namespace quenlo::config {
namespace {

using Json = nlohmann::ordered_json;

// Base for the loading tests, which write config.json into a temporary folder and then load it
// from there.
class ConfigLoad : public testing::TempFolder {
 protected:
  std::filesystem::path config_path() const { return path("config.json"); }

  LoadResult load_ok() {
    Result<LoadResult> loaded = Load(config_path());
    // The message is read only when the check fails, which is the only time error() holds
    // something. EXPECT does not stop the test, so a failed load goes on with an empty LoadResult
    // instead of reading a value that isn't there.
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(LoadResult{});
  }
};

std::string default_file_text() { return json_text::write(ToJson(DefaultConfig()), 2); }

TEST_F(ConfigLoad, MissingFileIsCreatedWithTheDefaults) {
  LoadResult loaded = load_ok();
  EXPECT_TRUE(loaded.created);
  EXPECT_EQ(loaded.config, DefaultConfig());
  EXPECT_EQ(read(config_path()), default_file_text());
}

TEST_F(ConfigLoad, ReadAndCreateFailuresAreErrors) {
  // Load creates the file but not its folder, so a missing parent makes the creation fail.
  Result<LoadResult> no_folder = Load(path("missing") / "config.json");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().message().starts_with("创建默认配置文件失败: create temporary file"))
      << no_folder.error().message();

  // A folder with the file's name exists, so this is not the missing-file case and no defaults are
  // written; reading it is what fails.
  std::filesystem::create_directory(config_path());
  Result<LoadResult> unreadable = Load(config_path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("读取配置文件失败: read "))
      << unreadable.error().message();
}

TEST_F(ConfigLoad, UndecodableFileIsReportedLeftOnDiskAndKeptBesideIt) {
  struct Case {
    std::string content;
    std::string message;
  };
  // Positions count from 1: in {"port": 8080,} the brace after the stray comma is column 15. A
  // file whose content is one JSON string is unwrapped and parsed again, and errors from that
  // second step carry the "string-wrapped content" prefix. 1e400 is too large for a double and
  // fails in the parser, before any field is looked at.
  const Case cases[] = {
      {"", "解析配置文件失败: parse error at line 1, column 1"},
      {"port = 8080", "解析配置文件失败: parse error at line 1, column 1"},
      {R"({"port": 8080,})", "解析配置文件失败: parse error at line 1, column 15"},
      {R"({"port": "8080"})",
       R"(解析配置文件失败: field "port": expected a 64-bit integer, got string)"},
      {R"([{"port": 8080}])", "解析配置文件失败: expected a JSON object, got array"},
      {R"("{\"port\": true}")",
       R"(解析配置文件失败: string-wrapped content: field "port": expected a 64-bit integer, got boolean)"},
      {R"("not an object")", "解析配置文件失败: string-wrapped content: parse error at line 1"},
      {R"({"temperature": 1e400})", "解析配置文件失败: number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) {
    write(config_path(), c.content);
    Result<LoadResult> loaded = Load(config_path());
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_TRUE(loaded.error().message().starts_with(c.message))
        << c.content << " gave " << loaded.error().message();
    // A failed load must not touch the user's file.
    EXPECT_EQ(read(config_path()), c.content);

    // The next save of the defaults replaces config.json; the copy keeps what the user wrote.
    std::vector<std::string> names = entries();
    ASSERT_EQ(names.size(), 2u) << c.content;
    // Relies on entries() listing config.json first, ahead of the longer name that starts with it.
    const std::filesystem::path copy = path(names[1]);
    EXPECT_TRUE(names[1].starts_with("config.json.invalid-")) << names[1];
    EXPECT_EQ(read(copy), c.content);
    EXPECT_TRUE(loaded.error().message().ends_with("\n已保留原配置文件副本: " + copy.string()))
        << loaded.error().message();
    // Removed so that the next case again finds exactly two entries.
    std::filesystem::remove(copy);
  }
}

TEST_F(ConfigLoad, PartialFileKeepsDefaultsAndMigratesThinking) {
  const std::string content = R"({"temperature": 0.7, "unknown": 1})";
  write(config_path(), content);
  LoadResult loaded = load_ok();
  Config expected;
  // Besides the value in the file, one other field differs from the defaults. The default record
  // has reasoning "off", but a file without that key goes through the migration, where thinking
  // enabled with the switch at "auto" gives "auto".
  expected.temperature = 0.7;
  expected.reasoning = "auto";  // no reasoning key: the older defaults migrate to "auto"
  EXPECT_EQ(loaded.config, expected);
  EXPECT_FALSE(loaded.created);
  EXPECT_FALSE(loaded.rejected);
  // Filling in defaults happens in memory only; an incomplete file is not completed on disk.
  EXPECT_EQ(read(config_path()), content);
}

TEST_F(ConfigLoad, PresentReasoningIsKept) {
  // With the key absent, "think" would have turned reasoning to "on", so "off" shows that the key
  // in the file wins.
  write(config_path(), R"({"reasoning": "off", "thinking_soft_switch": "think"})");
  EXPECT_EQ(load_ok().config.reasoning, "off");
}

TEST_F(ConfigLoad, StringWrappedFileIsReadAndRewrittenAsAPlainObject) {
  Json inner = {{"temperature", 0.7},
                {"flash_attn", true},
                {"search_engines", {{"tavily_api_key", "tv-key"}}}};
  // The inner dump gives the object's text, and the outer one turns that text into a JSON string
  // with escaped quotes. The blanks and line breaks around it must not prevent the unwrapping.
  write(config_path(), "  \n" + Json(inner.dump()).dump() + "\n");

  LoadResult loaded = load_ok();
  EXPECT_EQ(loaded.config.temperature, 0.7);
  EXPECT_EQ(loaded.config.flash_attn, std::optional<bool>(true));
  EXPECT_EQ(loaded.config.reasoning, "auto");

  // The legacy keys are still there for start-up to move into the database.
  Json expected = ToJson(loaded.config);
  // search_engines is no field of the record, so ToJson leaves it out. It is added last because
  // the rewritten file holds the record's keys first and the unknown ones after them.
  expected["search_engines"] = inner["search_engines"];
  EXPECT_EQ(read(config_path()), json_text::write(expected, 2));
  // The second load reads the plain object, which now contains reasoning, so the migration has
  // nothing to do and the result is the same.
  EXPECT_EQ(load_ok().config, loaded.config);
}

// Adds a check for files that decode well but hold a value out of range. Such a load succeeds with
// the defaults and reports the rejection beside them, unlike an undecodable file, which is an
// error.
class ConfigInvalidFile : public ConfigLoad {
 protected:
  // Loads an invalid file, checks the fall-back, and returns where the copy was kept.
  std::filesystem::path load_rejected(const std::string& expected_reason) {
    ::testing::internal::CaptureStderr();
    LoadResult loaded = load_ok();
    // The capture ends right after the load, so it holds just the load's own output and is closed
    // before any early return.
    std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.config, DefaultConfig());
    EXPECT_FALSE(loaded.created);
    // An ASSERT can't be used in a function that returns a value, so the failure is recorded by
    // hand. Returning here keeps the lines below from reading an empty optional.
    if (!loaded.rejected) {
      ADD_FAILURE() << "no rejection reported";
      return {};
    }
    EXPECT_EQ(loaded.rejected->reason.message(), expected_reason);
    EXPECT_NE(warnings.find("警告: 配置校验失败: " + expected_reason + "，回退到默认配置\n"),
              std::string::npos)
        << warnings;
    EXPECT_FALSE(loaded.rejected->copy_error);
    return loaded.rejected->kept_copy;
  }
};

TEST_F(ConfigInvalidFile, FallsBackToDefaultsAndKeepsTheUserFileAndACopy) {
  // Port 0 is a proper integer and decodes; it is the range check that refuses it. The valid
  // model_path is not used either, since the fall-back takes the whole default record.
  const std::string content = R"({"port": 0, "model_path": "models/mine.gguf"})";
  write(config_path(), content);
  std::filesystem::path copy = load_rejected("invalid port: 0 (must be 1-65535)");

  EXPECT_EQ(read(config_path()), content);
  EXPECT_EQ(copy.parent_path(), folder_);
  EXPECT_TRUE(copy.filename().string().starts_with("config.json.invalid-")) << copy;
  EXPECT_EQ(read(copy), content);

  // The application saving its (default) record later cannot lose the user's settings.
  ASSERT_TRUE(Save(config_path(), DefaultConfig()));
  // Save has replaced config.json by now, so the copy is the one place where the user's text
  // remains.
  EXPECT_EQ(read(copy), content);
}

TEST_F(ConfigInvalidFile, CopiesAreNeitherRepeatedNorOverwritten) {
  const std::string first = R"({"search_mode": "On"})";
  write(config_path(), first);
  // The accepted modes are in lower case and the comparison is exact, so "On" is refused.
  const std::string reason = R"(invalid search_mode: "On" (必须是 off / auto / on))";
  std::filesystem::path first_copy = load_rejected(reason);
  EXPECT_EQ(load_rejected(reason), first_copy) << "the same file is kept once";
  EXPECT_EQ(entries().size(), 2u);

  // Port 1 is valid, so the reason stays the same while the content differs. A new copy is still
  // made, which shows that copies are matched by content and not by reason.
  const std::string second = R"({"search_mode": "On", "port": 1})";
  write(config_path(), second);
  std::filesystem::path second_copy = load_rejected(reason);
  EXPECT_NE(second_copy, first_copy);
  EXPECT_EQ(read(first_copy), first);
  EXPECT_EQ(read(second_copy), second);
  // config.json and two copies; the repeated load of the first content added none.
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(ConfigInvalidFile, AWrappedInvalidFileIsKeptAsTheUserWroteIt) {
  // The overlap has to be smaller than the chunk size, so equal values are refused. The file is
  // also wrapped in a string, and the copy must hold that wrapped text, not the unwrapped object.
  const std::string content = Json(R"({"rag_chunk_size": 512, "rag_chunk_overlap": 512})").dump();
  write(config_path(), content);
  std::filesystem::path copy =
      load_rejected("invalid rag_chunk_overlap: 512 (必须小于 rag_chunk_size: 512)");
  EXPECT_EQ(read(copy), content);
}

class ConfigRaw : public ConfigLoad {};

TEST_F(ConfigRaw, GivesTheWholeObjectPlainOrWrapped) {
  const Json object = {{"port", 9000}, {"search_engines", {{"ollama_api_key", "ol"}}}};
  // The same object is written once indented and once as a string, and both must give an equal
  // result. search_engines is included although the record has no such field.
  for (const std::string& content : {object.dump(2), Json(object.dump()).dump()}) {
    write(config_path(), content);
    Result<Json> raw = LoadRaw(config_path());
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, object);
  }
}

TEST_F(ConfigRaw, FailuresComeBackWithoutContext) {
  // Unlike Load, LoadRaw does not create a missing file; it returns an error whose kind callers
  // can test.
  Result<Json> missing = LoadRaw(config_path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kFileNotFound));
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();

  write(config_path(), "[1, 2]");
  Result<Json> array = LoadRaw(config_path());
  ASSERT_FALSE(array);
  // The text is the bare decoding error, without the prefix that Load puts in front of it.
  EXPECT_EQ(array.error().message(), "expected a JSON object, got array");

  write(config_path(), "{");
  Result<Json> broken = LoadRaw(config_path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse error")) << broken.error().message();
}

}  // namespace
}  // namespace quenlo::config
