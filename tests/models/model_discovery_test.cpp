// Finding GGUF models where other programs keep them: plain folders, hub caches and blob stores,
// with the files and folders that must become notes instead of models or hangs.
#include "models/model_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::GGUFWriter;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// ScanModelFolder looks into its candidates, so a model needs a real GGUF header here. This one
// key is enough; plain text under a .gguf name becomes a note instead.
void write_model(const fs::path& path) {
  fs::create_directories(path.parent_path());
  GGUFWriter().kv("general.architecture", "llama").write(path);
}

// Writes all three flags, also the false ones, so a capability that is off is stated in the header
// and not just missing.
void write_projector(const fs::path& path, MmprojCapabilities caps) {
  fs::create_directories(path.parent_path());
  GGUFWriter()
      .kv("general.architecture", "clip")
      .kv("clip.has_vision_encoder", caps.vision)
      .kv("clip.has_audio_encoder", caps.audio)
      .kv("clip.has_video_encoder", caps.video)
      .write(path);
}

// The target is stored as given and resolved from the folder that holds the link, not from the
// working directory. It need not exist when the link is made.
void link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// The defaults describe a model in one file without a projector, so a test spells out only what
// differs. The tests fill it by position, which makes the order of the fields matter.
struct Expected {
  std::string name;
  fs::path model;
  fs::path projector = {};
  int splitParts = 1;
  MmprojCapabilities caps = {};
};

// Compares position by position, so the order of the scan's models is checked too. The ASSERT on
// the size leaves this helper only: the calling test goes on with its other checks.
void expect_models(const FolderScan& scan, const std::vector<Expected>& expected) {
  std::vector<std::string> names;
  for (const auto& model : scan.models) names.push_back(model.name);
  ASSERT_EQ(scan.models.size(), expected.size()) << ::testing::PrintToString(names);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const FoundModel& found = scan.models[i];
    EXPECT_EQ(found.name, expected[i].name);
    EXPECT_EQ(found.model, expected[i].model);
    EXPECT_EQ(found.projector, expected[i].projector);
    EXPECT_EQ(found.splitParts, expected[i].splitParts);
    EXPECT_EQ(found.projectorCaps, expected[i].caps);
  }
}

// A hub cache as the hub's client lays it out: files in a snapshot are links into ../../blobs.
class HubRepo {
 public:
  explicit HubRepo(fs::path repo) : repo_(std::move(repo)) {}

  fs::path snapshot_file(const std::string& revision, const std::string& file) const {
    return repo_ / "snapshots" / revision / file;
  }
  // The blob must be written before the link, because blob() sets last_blob_, which the link's
  // target is built from.
  void model(const std::string& revision, const std::string& file) {
    write_model(blob());
    // From snapshots/<revision> the two steps up lead to the repository folder, giving for example
    // ../../blobs/blob1. This holds for files directly in the revision folder; a file in a
    // sub-folder of it would need one step more.
    link(fs::path("../..") / "blobs" / last_blob_, snapshot_file(revision, file));
  }
  void projector(const std::string& revision, const std::string& file, MmprojCapabilities caps) {
    write_projector(blob(), caps);
    link(fs::path("../..") / "blobs" / last_blob_, snapshot_file(revision, file));
  }
  // The file's whole text is the name of a folder under snapshots, with no line break after it.
  void main_ref(const std::string& revision) const { write_file(repo_ / "refs" / "main", revision); }
  // Moves the folder's own time back, which is what the choice of the newest snapshot goes by.
  // Call it after the revision's files are added, since a new entry in a folder sets its time to
  // now.
  void age(const std::string& revision, std::chrono::hours by) const {
    const fs::path folder = repo_ / "snapshots" / revision;
    fs::last_write_time(folder, fs::last_write_time(folder) - by);
  }

 private:
  // Gives a new name at each call, blob1, blob2 and so on, so no two files of a repository share a
  // blob. It only builds the path; the caller writes the file.
  fs::path blob() {
    last_blob_ = "blob" + std::to_string(++blobs_);
    return repo_ / "blobs" / last_blob_;
  }

  fs::path repo_;
  int blobs_ = 0;
  std::string last_blob_;
};

TEST(ModelDiscovery, HubCacheOffersOneSnapshotPerRepositoryWithSplitPartsAndProjector) {
  TempDir dir;
  const fs::path hub = dir / "hub";
  HubRepo big(hub / "models--org--Big-GGUF");
  // {:05} pads the number with zeros, so the parts are named 00001-of-00003 to 00003-of-00003, the
  // form in which split files are recognised.
  for (int part = 1; part <= 3; ++part) big.model("rev1", fmt::format("Big-Q4_K_M-{:05}-of-00003.gguf", part));
  big.projector("rev1", "mmproj-Big-F16.gguf", {.vision = true});
  // Written after rev1 and, once rev1 is aged, clearly newer. Old must still be missing from the
  // result, because one snapshot is taken per repository and refs/main names rev1.
  big.model("rev0", "Old-Q4_K_M.gguf");
  big.age("rev1", std::chrono::hours(1));  // refs/main wins over the newer snapshot
  big.main_ref("rev1");

  HubRepo latest(hub / "models--org--Small-GGUF");  // no refs/main: the newest snapshot
  latest.model("aaa", "Small-Q8_0.gguf");
  latest.model("bbb", "Small-Q8_0.gguf");
  // Without this the two folders would be only moments apart, and which one is newest could depend
  // on the clock's resolution.
  latest.age("aaa", std::chrono::hours(2));

  HubRepo broken(hub / "models--org--Part-GGUF");  // refs/main names a snapshot that is gone
  broken.model("r", "Part-00001-of-00003.gguf");
  broken.model("r", "Part-00003-of-00003.gguf");
  // With its ref leading nowhere the repository falls back to its newest snapshot, r. That one
  // holds parts 1 and 3 of 3, so it ends as a note and not as a model.
  broken.main_ref("gone");
  // A dataset repository in the same cache must give neither a model nor a note, which the exact
  // lists below check.
  fs::create_directories(hub / "datasets--org--data" / "snapshots");

  const FolderScan scan = ScanModelFolder(hub);
  EXPECT_EQ(scan.folder, hub);
  EXPECT_EQ(scan.kind, ModelFolderKind::huggingFaceCache);
  EXPECT_TRUE(scan.complete);
  // A split model is listed once, under its first part, with the number of parts beside it. The
  // paths are the links in the snapshot, not the blobs they lead to, since a blob's name says
  // nothing about the model.
  expect_models(scan, {{"Big", big.snapshot_file("rev1", "Big-Q4_K_M-00001-of-00003.gguf"),
                        big.snapshot_file("rev1", "mmproj-Big-F16.gguf"), 3, {.vision = true}},
                       {"Small", latest.snapshot_file("bbb", "Small-Q8_0.gguf")}});
  // The count is parts present out of parts named: 2 of 3. The note is filed under the first part.
  EXPECT_THAT(scan.notes, ElementsAre(broken.snapshot_file("r", "Part-00001-of-00003.gguf").string() +
                                      ": 分卷不完整 (2/3)"));

  // One repository folder on its own, given with a final separator.
  const FolderScan repo = ScanModelFolder((hub / "models--org--Small-GGUF").string() + "/");
  // A path ending in a separator has an empty filename() in std::filesystem, yet the models--
  // folder name must still be recognised.
  EXPECT_EQ(repo.kind, ModelFolderKind::huggingFaceCache);
  expect_models(repo, {{"Small", latest.snapshot_file("bbb", "Small-Q8_0.gguf")}});
}

// A store with content under blobs and names under manifests/<host>/<namespace>/<model>/<tag>. A
// blob's file name has a hyphen after sha256 where the digest in a manifest has a colon; blob()
// and digest() give the two forms for the same digit.
class BlobStore {
 public:
  explicit BlobStore(fs::path store) : store_(std::move(store)) { fs::create_directories(store_ / "blobs"); }

  // One digit repeated 64 times has the form of a digest without being the hash of the content.
  // The models are accepted like this, so the scan does not compare the two.
  fs::path blob(char digit) const { return store_ / "blobs" / ("sha256-" + std::string(64, digit)); }
  static std::string digest(char digit) { return "sha256:" + std::string(64, digit); }

  // A manifest at manifests/<where> with layers of (media type, digest).
  fs::path manifest(const std::string& where, const std::vector<std::pair<std::string, std::string>>& layers) const {
    // nlohmann::json reads a braced list of pairs that start with a string as an object. The array
    // is spelled out so that a manifest with no layers still has an empty list there.
    nlohmann::json json = {{"schemaVersion", 2}, {"layers", nlohmann::json::array()}};
    for (const auto& [type, digest] : layers) {
      json["layers"].push_back({{"mediaType", type}, {"digest", digest}, {"size", 1}});
    }
    return raw_manifest(where, json.dump());
  }
  // Takes any text, for manifests that are no JSON or are too large. Like manifest() it returns
  // the path, which the expected notes start with.
  fs::path raw_manifest(const std::string& where, const std::string& text) const {
    write_file(store_ / "manifests" / where, text);
    return store_ / "manifests" / where;
  }

 private:
  fs::path store_;
};

TEST(ModelDiscovery, BlobStoreNamesModelsByManifestAndRefusesBadOnes) {
  TempDir dir;
  const fs::path root = dir / "store";
  BlobStore store(root);
  write_model(store.blob('a'));
  write_projector(store.blob('b'), {.vision = true, .audio = true});
  write_model(store.blob('c'));
  write_file(store.blob('d'), "plain text, no model");
  // A real model beside the store, named below by a digest with ../ in it. The note must be about
  // the form of the digest, not about a file that cannot be found.
  write_model(dir / "outside.gguf");
  const std::string model_type = "application/vnd.example.image.model";
  const std::string projector_type = "application/vnd.example.image.projector";
  const std::string license_type = "application/vnd.example.image.license";

  // Blob e is never written. The licence layer is not needed for the model, so its absence must
  // not cause a note.
  store.manifest("some.host/library/qwen3/latest",
                 {{model_type, BlobStore::digest('a')}, {projector_type, BlobStore::digest('b')},
                  {license_type, BlobStore::digest('e')}});
  // Uses the same blob as the manifest before it, and both are listed: a model here is a manifest.
  // The tag latest adds nothing to the name, while 8b gives qwen3-8b.
  store.manifest("some.host/library/qwen3/8b", {{model_type, BlobStore::digest('a')}});
  // The host and the namespace library are left out of a name, but another namespace stays.
  // Underscores and the colon become hyphens, which gives some-one-tiny-model-v1-q4.
  store.manifest("other-host/some_one/tiny_model/v1:q4", {{model_type, BlobStore::digest('c')}});
  const fs::path escape =
      store.manifest("some.host/library/escape/latest", {{model_type, "sha256:../../outside.gguf"}});
  // The right length and valid hex digits, but in capitals: the form accepted is lower case.
  const fs::path upper =
      store.manifest("some.host/library/upper/latest", {{model_type, "sha256:" + std::string(64, 'A')}});
  // A well-formed digest without a blob, so the failure comes from reading the file and the note
  // names both the manifest and the blob.
  const fs::path missing = store.manifest("some.host/library/missing/latest", {{model_type, BlobStore::digest('f')}});
  const fs::path text = store.manifest("some.host/library/text/latest", {{model_type, BlobStore::digest('d')}});
  const fs::path no_model =
      store.manifest("some.host/library/nomodel/latest", {{license_type, BlobStore::digest('a')}});
  const fs::path garbage = store.raw_manifest("some.host/library/garbage/latest", "{not json");
  // One byte more than 1 MiB. Blanks alone are no JSON either, so a note about the size shows that
  // it is checked before the text is parsed.
  const fs::path huge = store.raw_manifest("some.host/library/huge/latest", std::string(1024 * 1024 + 1, ' '));

  const FolderScan scan = ScanModelFolder(root);
  EXPECT_EQ(scan.kind, ModelFolderKind::blobStore);
  // A manifest that is skipped does not make the scan incomplete.
  EXPECT_TRUE(scan.complete);
  expect_models(scan, {{"qwen3", store.blob('a'), store.blob('b'), 1, {.vision = true, .audio = true}},
                       {"qwen3-8b", store.blob('a')},
                       {"some-one-tiny-model-v1-q4", store.blob('c')}});
  // The order of the notes is left open. HasSubstr stands where more text may follow the part
  // checked here.
  EXPECT_THAT(scan.notes, UnorderedElementsAre(
                              escape.string() + ": 清单中的摘要无效，已跳过",
                              upper.string() + ": 清单中的摘要无效，已跳过",
                              HasSubstr(missing.string() + ": " + store.blob('f').string() + ": 无法读取"),
                              text.string() + ": " + store.blob('d').string() + ": 不是有效的 GGUF 文件",
                              no_model.string() + ": 清单中没有模型层，已跳过",
                              garbage.string() + ": 清单不是有效的 JSON，已跳过",
                              HasSubstr(huge.string() + ": 文件过大")));
}

TEST(ModelDiscovery, PlainFolderSkipsWhatItCannotUseAndEnds) {
  TempDir dir;
  const fs::path root = dir / "models";
  // Two models and two projectors share this folder, so each model must get its own by name: llama
  // and 3 link the first pair, the full name the second.
  write_model(root / "good" / "Llama-3-8B-Q4_K_M.gguf");
  write_model(root / "good" / "Qwen2-VL-7B.gguf");
  write_projector(root / "good" / "mmproj-llama-3-f16.gguf", {.vision = true});
  write_projector(root / "good" / "mmproj-Qwen2-VL-7B-f16.gguf", {.vision = true, .video = true});
  write_model(root / "UPPER.GGUF");
  write_model(root / "a" / "model.gguf");
  write_model(root / "b" / "model.gguf");
  // The first model folder, a, gives the name model. For b the next free name would be model-2,
  // but this file has it, so b's model becomes model-3.
  write_model(root / "c" / "model-2.gguf");  // the name a duplicate would get is taken
  write_file(root / "broken.gguf", "not a model");
  write_file(root / "readme.txt", "");
  // The .gguf ending makes the pipe a candidate. A read would wait for a writer that never comes,
  // so the kind of file has to be checked before the header.
  ASSERT_EQ(::mkfifo((root / "x.gguf").c_str(), 0600), 0);  // opening it would block the scan
  // Seen from good, the target .. is the root of the scan. Following it without a record of
  // visited folders would go round through good/up/good/up.
  link("..", root / "good" / "up");                          // a loop back to the top

  const FolderScan scan = ScanModelFolder(root);
  EXPECT_EQ(scan.kind, ModelFolderKind::plain);
  EXPECT_TRUE(scan.complete);
  // Capitals sort before small letters, so UPPER stands ahead of model.
  expect_models(scan, {{"Llama-3-8B", root / "good" / "Llama-3-8B-Q4_K_M.gguf",
                        root / "good" / "mmproj-llama-3-f16.gguf", 1, {.vision = true}},
                       {"Qwen2-VL-7B", root / "good" / "Qwen2-VL-7B.gguf",
                        root / "good" / "mmproj-Qwen2-VL-7B-f16.gguf", 1, {.vision = true, .video = true}},
                       {"UPPER", root / "UPPER.GGUF"},
                       {"model", root / "a" / "model.gguf"},
                       {"model-2", root / "c" / "model-2.gguf"},
                       {"model-3", root / "b" / "model.gguf"}});
  // readme.txt gets no note: a file without the .gguf ending is passed over in silence, while one
  // that has it but cannot be used is reported.
  EXPECT_THAT(scan.notes, UnorderedElementsAre(
                              (root / "broken.gguf").string() + ": 不是有效的 GGUF 文件",
                              (root / "x.gguf").string() + ": 不是普通文件，已跳过",
                              (root / "good" / "up").string() + ": 指向已扫描过的文件夹（符号链接循环？），已跳过"));
}

TEST(ModelDiscovery, FoldersThatCannotBeReadBecomeNotes) {
  TempDir dir;
  write_file(dir / "file", "");
  // A file given as the folder and a path that does not exist end the same way, with one note and
  // no models. The scan still counts as complete.
  for (const fs::path& folder : {dir / "file", dir / "missing"}) {
    SCOPED_TRACE(folder);
    const FolderScan scan = ScanModelFolder(folder);
    EXPECT_THAT(scan.models, IsEmpty());
    EXPECT_THAT(scan.notes, ElementsAre(HasSubstr("无法读取文件夹 " + folder.string() + ": ")));
    EXPECT_TRUE(scan.complete);
  }

  // Permission bits do not hold root back, so the folder would be read and the check below would
  // fail. Skipping here keeps the results of the checks above.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads folders of mode 000: the locked sub-folder case needs another user";
  write_model(dir / "models" / "open.gguf");
  write_model(dir / "models" / "locked" / "hidden.gguf");
  fs::permissions(dir / "models" / "locked", fs::perms::none);
  const FolderScan scan = ScanModelFolder(dir / "models");
  // Given back right after the scan, before any check can end the test: a folder of mode 000
  // cannot be listed, and so not emptied at clean-up.
  fs::permissions(dir / "models" / "locked", fs::perms::owner_all);
  expect_models(scan, {{"open", dir / "models" / "open.gguf"}});
  const std::string locked = (dir / "models" / "locked").string();
  EXPECT_THAT(scan.notes, ElementsAre(HasSubstr("无法读取文件夹 " + locked + ": ")));
}

TEST(ModelDiscovery, LimitsEndTheScanEarly) {
  TempDir dir;
  write_model(dir / "a.gguf");
  write_model(dir / "b.gguf");
  write_model(dir / "sub" / "c.gguf");
  write_model(dir / "sub" / "deeper" / "d.gguf");
  // The top folder is depth 0, sub is 1 and deeper is 2, so a maxDepth of 1 leaves out d. That
  // limit gives no note and leaves the scan complete, unlike maxEntries, which stops it.
  const struct {
    const char* what;
    ScanLimits limits;
    std::vector<std::string> names;
    bool complete;
    std::vector<std::string> notes;
  } cases[] = {
      {"no limit reached", {}, {"a", "b", "c", "d"}, true, {}},
      {"one level down", {.maxDepth = 1}, {"a", "b", "c"}, true, {}},
      // The top folder's three entries fit, the sub-folder's first does not: a folder cut off
      // while listed gives nothing.
      {"three entries", {.maxEntries = 3}, {"a", "b"}, false, {"文件数量超过上限 3，扫描已停止"}},
      {"two entries", {.maxEntries = 2}, {}, false, {"文件数量超过上限 2，扫描已停止"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // maxEntries counts over the whole scan and not per folder: sub holds two entries, which would
    // fit a limit of 3 on their own, but the top folder has used it up.
    const FolderScan scan = ScanModelFolder(dir.path(), c.limits);
    std::vector<std::string> names;
    for (const auto& model : scan.models) names.push_back(model.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(scan.complete, c.complete);
    EXPECT_EQ(scan.notes, c.notes);
  }
}

TEST(ModelDiscovery, ProposesThePlacesHoldingModelsInOrder) {
  TempDir dir;
  const fs::path home = dir / "home";
  // The places are passed in directly, so this test does not depend on the environment of whoever
  // runs it.
  SearchPlaces places{.home = home,
                      .xdgCacheHome = home / ".cache",
                      .xdgDataHome = home / ".local/share",
                      .huggingFaceHub = home / ".cache/huggingface/hub",
                      .llamaCppCache = home / ".cache/llama.cpp",
                      .blobStore = home / ".ollama/models"};
  write_model(home / "models" / "Mine-Q4_K_M.gguf");
  // Needs a file system that tells Models from models; elsewhere the link could not be made. One
  // of the two must be proposed, under the name models.
  link(home / "models", home / "Models");  // the same folder twice
  write_model(home / ".local/share/nomic.ai/GPT4All" / "chat.gguf");
  write_model(home / ".lmstudio/models/pub/repo" / "studio.gguf");
  fs::create_directories(home / ".cache/lm-studio/models");  // there, but without models
  // The store has its two folders but no manifest, so like the LM Studio cache above it holds no
  // models and is not proposed.
  fs::create_directories(home / ".ollama/models/manifests");
  fs::create_directories(home / ".ollama/models/blobs");
  HubRepo(places.huggingFaceHub / "models--org--Hub-GGUF").model("r", "hub.gguf");
  write_model(places.llamaCppCache / "org_repo_Cached-Q8_0.gguf");

  const auto proposed = ProposeModelFolders(places);
  std::vector<std::pair<fs::path, std::string>> got;
  for (const auto& folder : proposed) {
    got.emplace_back(folder.folder, folder.label);
    // A proposal carries the finished scan of its folder, so a caller can show the models without
    // scanning again.
    EXPECT_EQ(folder.scan.folder, folder.folder);
    EXPECT_THAT(folder.scan.models, SizeIs(1));
  }
  // The order is part of the check: it is neither the order in which the folders were made above
  // nor that of their paths.
  EXPECT_THAT(got, ElementsAreArray(std::vector<std::pair<fs::path, std::string>>{
                       {places.llamaCppCache, "llama.cpp 下载缓存"},
                       {places.huggingFaceHub, "Hugging Face 缓存"},
                       {home / ".lmstudio/models", "LM Studio 模型目录"},
                       {home / ".local/share/nomic.ai/GPT4All", "GPT4All 模型目录"},
                       {home / "models", "主目录中的模型文件夹"}}));
  ASSERT_FALSE(proposed.empty());
  EXPECT_EQ(proposed[0].scan.models[0].name, "org-repo-Cached");

  // Places left empty are passed over and not taken for the working directory.
  EXPECT_THAT(ProposeModelFolders(SearchPlaces{}), IsEmpty());
}

TEST(ModelDiscovery, SearchPlacesFollowTheEnvironment) {
  // All of these are set in each case, so a value from the shell that runs the tests cannot reach
  // the result.
  const char* variables[] = {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "HF_HUB_CACHE", "HF_HOME", "LLAMA_CACHE",
                             "OLLAMA_MODELS"};
  // The expected paths are given by position: home, cache, data, hub, llama.cpp cache, blob store.
  // HF_HUB_CACHE is used as it is and wins over HF_HOME, which gets /hub added. LLAMA_CACHE is
  // also used as it is, while XDG_CACHE_HOME=/c leads to /c/llama.cpp.
  const struct {
    const char* what;
    std::map<std::string, std::string> env;  // the others are empty, which counts as unset
    SearchPlaces expected;
  } cases[] = {
      {"home only",
       {{"HOME", "/h"}},
       {"/h", "/h/.cache", "/h/.local/share", "/h/.cache/huggingface/hub", "/h/.cache/llama.cpp", "/h/.ollama/models"}},
      {"own cache and hub home",
       {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"HF_HOME", "/hf"}, {"OLLAMA_MODELS", "/o"}},
       {"/h", "/c", "/d", "/hf/hub", "/c/llama.cpp", "/o"}},
      {"own hub cache and llama.cpp cache",
       {{"HOME", "/h"}, {"HF_HUB_CACHE", "/hub"}, {"HF_HOME", "/hf"}, {"LLAMA_CACHE", "/l"}},
       {"/h", "/h/.cache", "/h/.local/share", "/hub", "/l", "/h/.ollama/models"}},
      {"no home", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that the guards outlive the call below and end with the case.
    // The pointers keep each guard in its place when the vector grows.
    std::vector<std::unique_ptr<quenlo::testing::ScopedEnv>> env;
    for (const char* name : variables) {
      auto value = c.env.find(name);
      env.push_back(std::make_unique<quenlo::testing::ScopedEnv>(name, value == c.env.end() ? "" : value->second));
    }
    // Without HOME all places must stay empty; joining onto an empty home would give paths such as
    // .cache, relative to the working directory.
    const SearchPlaces places = SearchPlacesFromEnvironment();
    EXPECT_EQ(places.home, c.expected.home);
    EXPECT_EQ(places.xdgCacheHome, c.expected.xdgCacheHome);
    EXPECT_EQ(places.xdgDataHome, c.expected.xdgDataHome);
    EXPECT_EQ(places.huggingFaceHub, c.expected.huggingFaceHub);
    EXPECT_EQ(places.llamaCppCache, c.expected.llamaCppCache);
    EXPECT_EQ(places.blobStore, c.expected.blobStore);
  }
}

}  // namespace
}  // namespace quenlo::models
