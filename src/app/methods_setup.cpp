// The first-run methods: the engines and the model folders found on this computer, and using
// one. Nothing found is copied or moved: an engine is run where it lies, and a folder's models
// are named in the preset file by their own paths.
#include <algorithm>

#include "app/app.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "models/model_discovery.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

// Gives the kind as the text the page receives. The return after the switch is reached only by a
// value outside the enumerators, which then counts as plain.
std::string_view kindName(models::ModelFolderKind kind) {
  switch (kind) {
    case models::ModelFolderKind::plain: return "plain";
    case models::ModelFolderKind::huggingFaceCache: return "huggingFaceCache";
    case models::ModelFolderKind::blobStore: return "blobStore";
  }
  return "plain";
}

// Compares the text of the paths without touching the disk: "/m/x/../b" and "/m/b" are the same
// place, while a symbolic link and its target are two. A folder that no longer exists can still be
// matched.
bool samePlace(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

bool listed(const std::vector<std::string>& folders, const std::string& folder) {
  return std::ranges::any_of(folders, [&](const std::string& listedFolder) { return samePlace(listedFolder, folder); });
}

// Flattens one scan result into the record for the page, keeping only the models' names. A folder
// already in use is marked, not dropped.
ProposedModelFolder proposalOf(const models::ProposedFolder& found, const std::vector<std::string>& inUse) {
  ProposedModelFolder folder{.path = found.folder.string(),
                             .label = found.label,
                             .kind = std::string(kindName(found.scan.kind)),
                             .notes = found.scan.notes,
                             .complete = found.scan.complete};
  for (const auto& model : found.scan.models) folder.models.push_back(model.name);
  // Reads folder.path, so it has to follow the initialisation above.
  folder.in_use = listed(inUse, folder.path);
  return folder;
}

}  // namespace

Result<std::vector<engine::FoundEngine>> App::FindEngines() {
  if (auto local = session_->requireLocalEngine("查找本机引擎"); !local) return std::unexpected(local.error());
  const auto held = config_.current();
  return engine::FindEngines(engine::EngineSearchFromEnvironment(host::resolve_path(options_.appDir, held.llama_server_path)));
}

// The checks run before anything is written: a path that fails one of them leaves the configured
// engine as it was.
Status App::UseEngine(const std::string& path) {
  if (auto ready = requireReady(); !ready) return ready;
  if (auto local = session_->requireLocalEngine("使用本机引擎"); !local) return local;
  const fs::path engine(path);
  if (!engine.is_absolute()) return failf("引擎路径必须是绝对路径: {}", path);
  auto version = engine::CheckEngine(engine);
  if (!version) return wrap(version.error(), "无法使用该引擎");
  // Saved before the session is asked to adopt the engine, so the choice also holds when adoption
  // has to wait for the next start.
  if (auto saved = config_.change([&](config::Config& held) { held.llama_server_path = path; }); !saved) {
    return wrap(saved.error(), "保存配置失败");
  }
  const engine::FoundEngine chosen{engine, *version, engine::EngineOrigin::setting};
  // A false here is no error to the caller: the path is already saved, so the method still reports
  // success.
  if (!session_->adoptEngine(chosen, *config_.get(), serverAPIKey())) {
    log::info("[engine] engine path saved; the running engine is replaced at the next start", {{"path", path}});
    return {};
  }
  // The start runs as a task of its own. Success therefore means the engine was accepted, not that
  // it is already up.
  tasks_.launch("engine start-up", [this] { session_->run(); });
  return {};
}

Result<std::vector<ProposedModelFolder>> App::FindModelFolders() {
  if (auto local = session_->requireLocalEngine("查找本机模型文件夹"); !local) return std::unexpected(local.error());
  const auto held = config_.current();
  std::vector<ProposedModelFolder> proposals;
  // Every proposal is compared with the one copy of the configuration taken above, so the in_use
  // marks agree with each other.
  for (const auto& found : models::ProposeModelFolders(models::SearchPlacesFromEnvironment())) {
    proposals.push_back(proposalOf(found, held.model_dirs));
  }
  return proposals;
}

Status App::UseModelFolder(const std::string& path) {
  if (auto ready = requireReady(); !ready) return ready;
  if (auto local = session_->requireLocalEngine("添加本机模型文件夹"); !local) return local;
  const fs::path folder(path);
  std::error_code error;
  // With the error code, a folder that cannot be examined yields false instead of an exception,
  // and ends in the same message as a missing one.
  if (!folder.is_absolute() || !fs::is_directory(folder, error)) return failf("文件夹不存在: {}", path);
  // The duplicate check sits inside the change, so it looks at the same list it appends to. Adding
  // a folder a second time leaves the list alone but still goes on to the reload below.
  auto saved = config_.change([&](config::Config& held) {
    if (!listed(held.model_dirs, path)) held.model_dirs.push_back(path);
  });
  if (!saved) return wrap(saved.error(), "保存配置失败");
  log::info("[app] model folder added", {{"path", path}});
  // Without an engine the list is only prepared for when one is chosen.
  if (!session_->hasEngine()) return session_->generatePresetFile();
  return session_->reloadModels();
}

}  // namespace quenlo::app
