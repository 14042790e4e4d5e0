/*
 * Joins the hub client, the download queue and the engine session behind the page's calls and
 * turns their records into JSON. Hub requests build a new client from the endpoint and token held
 * at that moment. Downloads go through the queue made in the constructor, which calls back for a
 * client, for the last steps on a complete file and for status changes. Direct answers and events
 * about a download share one conversion, so the page reads the same shape from both. Files on disk
 * are matched to engine models by path, relative to the application folder where possible.
 */
#include "app/model_hub_methods.h"

#include <future>

#include "app/running_binding.h"
#include "common/file_io.h"
#include "common/log.h"
#include "hub/machine_fit.h"
#include "hub/recommended_models.h"
#include "hub/repository_models.h"
#include "models/auxiliary_models.h"
#include "models/model_catalogue.h"
#include "models/split_parts.h"
#include "store/settings.h"
#include "system/hardware.h"

namespace quenlo::hub {

// Stands in the namespace of HubRepository because the JSON library finds conversions by
// argument-dependent lookup; in quenlo::app it would not be found.
void to_json(nlohmann::ordered_json& j, const HubRepository& repository) {
  j = {{"id", repository.id}, {"downloads", repository.downloads}, {"likes", repository.likes}, {"gated", repository.gated}};
}

}  // namespace quenlo::hub

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A search or a listing the page waits for; the recommended models ask their hub calls at once.
constexpr auto kHubCallDeadline = std::chrono::seconds(20);
constexpr int kSearchLimit = 30;
constexpr std::string_view kSettingHubToken = "hub_token";
constexpr char kNoRerankerHeader[] = "此模型的文件头没有重排序所需的 rank 池化或分类头，不作为重排序模型提供";

// Every key is present whatever the model has: without a projector its path is "" and its size 0,
// so the page needs no test for missing keys.
Json modelJSON(const hub::RepositoryModel& model) {
  Json files = Json::array();
  for (const auto& part : model.parts) files.push_back(part.path);
  return {{"name", model.name},
          {"quantization", model.quantization},
          {"size", model.size()},
          {"parts", model.parts.size()},
          {"files", files},
          {"projector", model.projector ? model.projector->path : ""},
          {"projector_size", model.projector ? model.projector->size : 0}};
}

// The text a recommended entry shows when the hub does not answer for it.
std::string unavailableReason(const Error& error) {
  // The two specific errors are tested first, since the last line reports whatever is left as a
  // failed connection. A gated repository yields the error's name rather than a sentence.
  if (error.is(hub::kNotOnTheHub)) return "模型中心上已没有这个仓库";
  if (error.is(hub::kGatedRepository)) return std::string(hub::kGatedRepository.name);
  return "无法连接模型中心：" + error.message();
}

// The stem the catalogue names a model by: a split model's prefix, a file's name without ".gguf".
std::string modelStem(const std::string& fileName) {
  // The split form is tried first, because plain stem() would leave the part number in the name.
  // Otherwise only the last extension goes: "a.b.gguf" gives "a.b".
  if (auto part = models::split_part_of(fileName)) return part->prefix;
  return fs::path(fileName).stem().string();
}

// A file that cannot be measured counts as 0, so one missing part lowers a model's total instead
// of failing the whole listing.
int64_t sizeOf(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// The repository a download folder's marker names; empty for a folder of the user's.
std::string repositoryOf(const fs::path& folder) {
  auto marker = readFile(folder / models::kHubFolderMarker);
  if (!marker) return "";
  // With exceptions switched off, a damaged marker parses to a discarded value, which is not an
  // object, and the folder is treated like one without a marker.
  const auto parsed = nlohmann::json::parse(*marker, nullptr, false);
  return parsed.is_object() ? parsed.value("repository", "") : "";
}

}  // namespace

// Absent keys take the same defaults as the struct. A missing name becomes "" and is refused later
// by DownloadHubModel.
void from_json(const nlohmann::json& j, DownloadAsk& ask) {
  ask.repository = j.value("repository", "");
  ask.name = j.value("name", "");
  ask.with_projector = j.value("with_projector", false);
  ask.role = j.value("role", "chat");
}

ModelHubMethods::ModelHubMethods(ModelHubDeps deps) : deps_(std::move(deps)) {
  // Built in the body, once deps_ is filled, because modelsDir() and the state file's path read
  // it. The callbacks capture this, so the object must stay at its address and outlive the queue's
  // worker.
  queue_ = std::make_unique<hub::DownloadQueue>(hub::DownloadQueueOptions{
      .modelsDir = modelsDir(),
      .stateFile = deps_.appDir / "data" / "downloads.json",
      .hub = [this] { return hub(); },
      .finish = [this](hub::ModelDownloadStatus& status) { finish(status); },
      .onChange = [this](const hub::ModelDownloadStatus& status) {
        // The sink may be null; downloads then run without events and the page can still ask for
        // the list.
        if (deps_.events) deps_.events->emit("hub:download", statusJSON(status));
      }});
}

void ModelHubMethods::registerMethods(bridge::Dispatcher& d) {
  using bridge::bind_method;
  bind_method(d, "GetRecommendedModels", [this] { return GetRecommendedModels(); });
  bind_method(d, "SearchHubModels", [this](const std::string& query) { return SearchHubModels(query); });
  bind_method(d, "GetHubRepositoryModels", [this](const std::string& repository) { return GetHubRepositoryModels(repository); });
  bind_method(d, "DownloadHubModel", [this](const DownloadAsk& ask) { return DownloadHubModel(ask); });
  bind_method(d, "CancelModelDownload", [this](const std::string& id) { return CancelModelDownload(id); });
  bind_method(d, "GetModelDownloads", [this] { return GetModelDownloads(); });
  bind_method(d, "GetDownloadedModels", [this] { return GetDownloadedModels(); });
  // The two token methods need the database and its key, so they are bound with the Running
  // record. The others are bound directly, and where they use the token they do without it when
  // nothing is running.
  bindRunning(d, deps_.running, "SetHubToken",
              [this](const Running& r, const std::string& token) { return SetHubToken(r, token); });
  bindRunning(d, deps_.running, "HasHubToken", [this](const Running& r) { return HasHubToken(r); });
}

void ModelHubMethods::resumeDownloads() {
  std::error_code error;
  // The queue's state file lies in this folder, so it is created before the queue takes up its
  // work. A folder that already exists is no error.
  fs::create_directories(deps_.appDir / "data", error);
  queue_->resumeUnfinished();
}

void ModelHubMethods::stopDownloads() { queue_->stop(); }

// No database yet, a failed read and no stored token all give "", so hub calls go on without a
// token rather than fail.
std::string ModelHubMethods::storedToken() const {
  const Running* running = deps_.running.get();
  if (!running) return "";
  auto stored = store::GetEncryptedSetting(running->db, kSettingHubToken, running->encKey);
  return stored.value_or("");
}

// Made anew for each use, so a changed endpoint or token applies from the next client on, without
// a restart.
hub::HubClient ModelHubMethods::hub() const {
  return hub::HubClient({.address = deps_.config.current().hub_endpoint, .token = storedToken()});
}

Json ModelHubMethods::GetRecommendedModels() {
  const auto& recommended = hub::RecommendedModels();
  const hub::HubClient client = hub();
  // One deadline is shared by all the listings, so the limit is 20 seconds for the whole set and
  // not for each entry.
  const Context ctx = deps_.ctx.with_timeout(kHubCallDeadline);
  // The hub is asked for every entry at once: the page waits for the slowest, not the sum.
  std::vector<std::future<Result<std::vector<hub::HubFile>>>> listings;
  for (const auto& entry : recommended) {
    // The tasks hold references to client, ctx and entry. This is sound because listings is
    // declared after client and ctx and is destroyed first, and the future of an std::async task
    // waits for it in its destructor.
    listings.push_back(std::async(std::launch::async, [&client, &ctx, &entry] { return client.ListFiles(ctx, entry.repository, "main"); }));
  }
  // When the engine session has no hardware report, only the physical memory is filled in and the
  // fit is judged from that.
  const system::HardwareInfo hardware =
      deps_.engine.hardware().value_or(system::HardwareInfo{.RAMMB = system::PhysicalMemoryMB()});

  Json out = Json::array();
  // Runs parallel to out: one candidate per entry, unavailable ones included. BestFit answers with
  // an index that is then used on out, so skipping an entry in only one of them would mark the
  // wrong model.
  std::vector<hub::FitCandidate> candidates;
  for (size_t i = 0; i < recommended.size(); ++i) {
    const auto& entry = recommended[i];
    auto files = listings[i].get();
    std::optional<hub::RepositoryModel> model;
    std::string reason;
    // Leaves exactly one of model and reason set: a failed listing, a listing without the wanted
    // quantization, or a model with an empty reason.
    if (!files) {
      reason = unavailableReason(files.error());
    } else if (model = hub::ModelWithQuantization(hub::GroupRepositoryModels(*files), entry.quantization); !model) {
      reason = fmt::format("仓库中没有 {} 量化的模型文件", entry.quantization);
    }
    // Without a model the size is 0, and the entry's own memoryMB is what else the estimate has to
    // go on.
    const int64_t size = model ? model->size() : 0;
    const int64_t needed = hub::NeededMemoryMB(size, entry.role, entry.memoryMB);
    candidates.push_back({.role = entry.role, .available = model.has_value(), .neededMB = needed});
    const auto folder = hub::DownloadFolderName(entry.repository);
    std::error_code error;
    // Tests for the file where a download would put it. The name comes from the listing, so an
    // entry without one reports false.
    const bool downloaded = model && folder && fs::exists(modelsDir() / *folder / model->name, error);
    out.push_back({{"id", entry.id},
                   {"role", hub::roleName(entry.role)},
                   {"title", entry.title},
                   {"purpose", entry.purpose},
                   {"repository", entry.repository},
                   {"quantization", entry.quantization},
                   {"memory_mb", needed},
                   {"available", model.has_value()},
                   {"unavailable_reason", reason},
                   {"model", model ? modelJSON(*model) : Json(nullptr)},
                   {"size", size},
                   {"fit", hub::fitName(hub::FitOf(needed, hardware))},
                   {"recommended", false},
                   {"downloaded", downloaded}});
  }
  // At most one entry is marked; when BestFit returns nothing, all keep the false set above.
  if (auto best = hub::BestFit(candidates, hardware)) out[*best]["recommended"] = true;
  return out;
}

Result<std::vector<hub::HubRepository>> ModelHubMethods::SearchHubModels(const std::string& query) {
  return hub().SearchModels(deps_.ctx.with_timeout(kHubCallDeadline), query, kSearchLimit);
}

Result<Json> ModelHubMethods::GetHubRepositoryModels(const std::string& repository) {
  // The folder name itself is not used: asking for it checks the repository's form before a
  // request is sent.
  if (auto folder = hub::DownloadFolderName(repository); !folder) return std::unexpected(folder.error());
  auto files = hub().ListFiles(deps_.ctx.with_timeout(kHubCallDeadline), repository, "main");
  if (!files) return std::unexpected(files.error());
  Json out = Json::array();
  for (const auto& model : hub::GroupRepositoryModels(*files)) out.push_back(modelJSON(model));
  return out;
}

Result<Json> ModelHubMethods::DownloadHubModel(const DownloadAsk& ask) {
  auto role = hub::parseRole(ask.role);
  if (!role) return std::unexpected(role.error());
  // The name must be a single file name: "sub/m.gguf" is refused before the queue sees it.
  if (ask.name.empty() || ask.name.find('/') != std::string::npos) return failf("模型文件名 \"{}\" 无效", ask.name);
  auto queued = queue_->enqueue(
      {.repository = ask.repository, .name = ask.name, .withProjector = ask.with_projector, .role = *role});
  if (!queued) return std::unexpected(queued.error());
  // Answers with the state at queueing; later progress comes through the events or
  // GetModelDownloads.
  return statusJSON(*queued);
}

Status ModelHubMethods::CancelModelDownload(const std::string& id) {
  if (!queue_->cancel(id)) return fail("没有正在进行或等待中的这项下载");
  return {};
}

Json ModelHubMethods::GetModelDownloads() {
  Json out = Json::array();
  for (const auto& status : queue_->list()) out.push_back(statusJSON(status));
  return out;
}

Result<Json> ModelHubMethods::GetDownloadedModels() {
  auto presets = models::ScanModelsDir(modelsDir());
  if (!presets) return std::unexpected(presets.error());
  Json out = Json::array();
  for (const auto& preset : *presets) {
    const fs::path path = deps_.appDir / preset.ModelPath;
    // The total counts the projector and all parts of a split model: a 1 GB projector and two
    // parts of 4 GB give 9 GB.
    int64_t size = preset.MmprojPath.empty() ? 0 : sizeOf(deps_.appDir / preset.MmprojPath);
    for (const auto& part : models::all_parts_of(path)) size += sizeOf(part);
    // Only sub-folders are searched for a marker. A file directly in the models folder, such as
    // models/m.gguf, gets an empty repository.
    const bool inSubFolder = path.parent_path() != modelsDir();
    out.push_back({{"model_name", preset.Name},
                   {"path", preset.ModelPath},
                   {"size", size},
                   {"repository", inSubFolder ? repositoryOf(path.parent_path()) : ""}});
  }
  return out;
}

Status ModelHubMethods::SetHubToken(const Running& running, const std::string& token) {
  return store::SetEncryptedSetting(running.db, kSettingHubToken, token, running.encKey);
}

// A cleared token may be stored as an empty text, so being present is not enough to count as set.
bool ModelHubMethods::HasHubToken(const Running& running) {
  auto stored = store::GetEncryptedSetting(running.db, kSettingHubToken, running.encKey);
  return stored && !stored->empty();
}

// The order matters: the reload comes first so that the list read afterwards can contain the new
// file. The queue passes its status by reference, and the name, offer and note are written into
// it.
void ModelHubMethods::finish(hub::ModelDownloadStatus& status) {
  if (auto reloaded = deps_.engine.reloadModels(); !reloaded) {
    // The engine reads the folder again at its next start; the file is in place either way.
    log::warn("[hub] the engine's model list was not reloaded", {log::err(reloaded.error())});
  }
  const std::string relative = status.path.lexically_relative(deps_.appDir).string();
  // A name derived from the file stands in first, and remains if the list cannot be read or has no
  // entry for this file.
  status.modelName = models::DeriveModelName(modelStem(status.request.name));
  if (auto listed = deps_.engine.availableModels()) {
    for (const auto& option : *listed) {
      // The list may give a path relative to the application folder or a full one, so both forms
      // are compared.
      if (option.model_path == relative || fs::path(option.model_path) == status.path) status.modelName = option.name;
    }
  }
  switch (status.request.role) {
    case hub::ModelRole::chat: break;
    case hub::ModelRole::embedding: status.offer = "embedding"; break;
    case hub::ModelRole::reranker:
      // The role asked for is not enough: the file's header decides. Without the needed header the
      // offer is left unset and the note tells the page why.
      if (models::HasRerankerHeader(status.path)) {
        status.offer = "reranker";
      } else {
        status.note = kNoRerankerHeader;
      }
      break;
  }
}

Json ModelHubMethods::statusJSON(const hub::ModelDownloadStatus& status) const {
  std::string path;
  if (!status.path.empty()) {
    // The settings name the models of the application folder by "models/…", as the presets do.
    const auto relative = status.path.lexically_relative(deps_.appDir);
    // With /q as application folder, /q/models/a/m.gguf becomes models/a/m.gguf. /x/m.gguf would
    // become ../x/m.gguf, so it keeps its full path, as does one for which no relative form
    // exists.
    path = (!relative.empty() && *relative.begin() != "..") ? relative.string() : status.path.string();
  }
  return {{"id", status.id},
          {"repository", status.request.repository},
          {"name", status.request.name},
          {"role", hub::roleName(status.request.role)},
          {"state", hub::stateName(status.state)},
          {"done", status.done},
          {"total", status.total},
          {"speed", status.speed},
          {"eta_seconds", status.etaSeconds},
          {"error", status.error},
          {"model_name", status.modelName},
          {"offer", status.offer},
          {"note", status.note},
          {"path", path}};
}

}  // namespace quenlo::app
