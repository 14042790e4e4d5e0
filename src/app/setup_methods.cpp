/*
 * Finds engines and model folders on this computer and puts the chosen one to use. Calls that
 * touch local engines or folders first require a local engine session and return its refusal
 * otherwise. A choice is checked, then saved in the configuration, and only then handed to the
 * engine session, so a bad path never reaches the settings. Start-up goes through the `runEngine`
 * callback, and only after the session has accepted the new engine or dropped its workers.
 */
#include "app/setup_methods.h"

#include <algorithm>

#include "app/api_keys.h"
#include "app/running_binding.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "models/model_discovery.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

// The switch has no default, so compilers can warn when a new kind lacks a name. The return after
// it covers values outside the enumeration.
std::string_view kindName(models::ModelFolderKind kind) {
  switch (kind) {
    case models::ModelFolderKind::plain: return "plain";
    case models::ModelFolderKind::huggingFaceCache: return "huggingFaceCache";
    case models::ModelFolderKind::blobStore: return "blobStore";
  }
  return "plain";
}

// Compares the written paths without looking at the disk: "/m/a/../b" and "/m/b" are the same
// place, but a symbolic link and its target are not.
bool samePlace(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

bool listed(const std::vector<std::string>& folders, const std::string& folder) {
  return std::ranges::any_of(folders, [&](const std::string& listedFolder) { return samePlace(listedFolder, folder); });
}

// Turns a scan result into the record for the page, keeping only the names of the models. `inUse`
// holds the configured folders, so the page can mark those already added.
ProposedModelFolder proposalOf(const models::ProposedFolder& found, const std::vector<std::string>& inUse) {
  ProposedModelFolder folder{.path = found.folder.string(),
                             .label = found.label,
                             .kind = std::string(kindName(found.scan.kind)),
                             .notes = found.scan.notes,
                             .complete = found.scan.complete};
  for (const auto& model : found.scan.models) folder.models.push_back(model.name);
  folder.in_use = listed(inUse, folder.path);
  return folder;
}

}  // namespace

void SetupMethods::registerMethods(bridge::Dispatcher& d) {
  using bridge::bind_method;
  const RunningRecord& running = deps_.running;
  bind_method(d, "FindEngines", [this] { return FindEngines(); });
  bindRunning(d, running, "UseEngine", [this](const Running& r, const std::string& path) { return UseEngine(r, path); });
  bind_method(d, "FindModelFolders", [this] { return FindModelFolders(); });
  // Needs the services to be running, although the method itself makes no use of them.
  bindRunning(d, running, "UseModelFolder", [this](const Running&, const std::string& path) { return UseModelFolder(path); });
  // The page may leave the addresses out; that becomes an empty list, which stands for the
  // configured workers.
  bind_method(d, "CheckRPCWorkers", [this](std::optional<std::vector<std::string>> addresses) {
    return CheckRPCWorkers(std::move(addresses).value_or(std::vector<std::string>{}));
  });
  bindRunning(d, running, "StartWithoutRPCWorkers", [this](const Running& r) { return StartWithoutRPCWorkers(r); });
}

std::string SetupMethods::engineAPIKey(const Running& running) const {
  return EngineAPIKey(deps_.config.current(), running.db, running.encKey);
}

Result<std::vector<engine::FoundEngine>> SetupMethods::FindEngines() {
  if (auto local = deps_.engine.requireLocalEngine("查找本机引擎"); !local) return std::unexpected(local.error());
  const auto held = deps_.config.current();
  return engine::FindEngines(
      engine::EngineSearchFromEnvironment(host::resolve_path(deps_.appDir, held.llama_server_path)));
}

// Saves the engine path only after the engine has passed its check. A relative path is refused
// before anything is run or stored.
Status SetupMethods::UseEngine(const Running& running, const std::string& path) {
  if (auto local = deps_.engine.requireLocalEngine("使用本机引擎"); !local) return local;
  const fs::path engine(path);
  if (!engine.is_absolute()) return failf("引擎路径必须是绝对路径: {}", path);
  auto version = engine::CheckEngine(engine);
  if (!version) return wrap(version.error(), "无法使用该引擎");
  if (auto saved = deps_.config.change([&](config::Config& held) { held.llama_server_path = path; }); !saved) {
    return wrap(saved.error(), "保存配置失败");
  }
  const engine::FoundEngine chosen{engine, *version, engine::EngineOrigin::setting};
  // False means that the session did not take the engine over now. The saved path then counts from
  // the next start, which is still a success for the caller.
  if (!deps_.engine.adoptEngine(chosen, deps_.config.current(), engineAPIKey(running))) {
    log::info("[engine] engine path saved; the running engine is replaced at the next start", {{"path", path}});
    return {};
  }
  deps_.runEngine();
  return {};
}

// Scans the known places and marks each folder against one copy of the configuration, so all
// proposals are judged by the same list.
Result<std::vector<ProposedModelFolder>> SetupMethods::FindModelFolders() {
  if (auto local = deps_.engine.requireLocalEngine("查找本机模型文件夹"); !local) return std::unexpected(local.error());
  const auto held = deps_.config.current();
  std::vector<ProposedModelFolder> proposals;
  for (const auto& found : models::ProposeModelFolders(models::SearchPlacesFromEnvironment())) {
    proposals.push_back(proposalOf(found, held.model_dirs));
  }
  return proposals;
}

// Adds the folder to the configuration, then brings the model list up to date. A folder that is
// already listed is not added twice, but the list is still read again, which picks up new files in
// it.
Status SetupMethods::UseModelFolder(const std::string& path) {
  if (auto local = deps_.engine.requireLocalEngine("添加本机模型文件夹"); !local) return local;
  const fs::path folder(path);
  std::error_code error;
  // With the error_code form a folder that cannot be examined counts as missing instead of
  // throwing. A relative path gets the same message.
  if (!folder.is_absolute() || !fs::is_directory(folder, error)) return failf("文件夹不存在: {}", path);
  auto saved = deps_.config.change([&](config::Config& held) {
    // The check runs inside the change, so it sees the list as it is at that moment and not an
    // older copy.
    if (!listed(held.model_dirs, path)) held.model_dirs.push_back(path);
  });
  if (!saved) return wrap(saved.error(), "保存配置失败");
  log::info("[app] model folder added", {{"path", path}});
  // Without an engine the list is only prepared for when one is chosen.
  if (!deps_.engine.hasEngine()) return deps_.engine.generatePresetFile();
  return deps_.engine.reloadModels();
}

std::vector<engine::WorkerProbe> SetupMethods::CheckRPCWorkers(std::vector<std::string> addresses) {
  if (addresses.empty()) addresses = deps_.config.current().rpc_servers;
  return engine::ProbeWorkers(addresses, engine::kWorkerProbeTimeout);
}

// The engine is started only if dropping the workers succeeded; otherwise that error is returned
// and nothing is run.
Status SetupMethods::StartWithoutRPCWorkers(const Running& running) {
  if (auto dropped = deps_.engine.dropRPCWorkers(deps_.config.current(), engineAPIKey(running)); !dropped) {
    return dropped;
  }
  deps_.runEngine();
  return {};
}

}  // namespace quenlo::app
