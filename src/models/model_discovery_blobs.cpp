// Models in a content-addressed blob store: manifests/<host>/<namespace>/<model>/<tag> is a JSON
// manifest whose layers name blobs by digest; the layer of media type "….model" is the GGUF
// model, "….projector" its projector, kept as blobs/sha256-<hex>. Any host name is walked
// alike. A manifest is the user's file but not necessarily trusted: it is read only when small,
// and a digest is used only when it is a well-formed hash, so no manifest can name a file
// outside blobs/.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/projector_header.h"
#include "models/model_discovery_files.h"
#include "models/model_discovery_kinds.h"

namespace quenlo::models::discovery {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::size_t kSha256HexLength = 64;
constexpr std::string_view kDefaultNamespace = "library";
constexpr std::string_view kDefaultTag = "latest";

// The digests of the layers a model needs; empty when the manifest has no such layer.
struct ManifestLayers {
  std::string model;
  std::string projector;
};

// Where a layer of `media_type` goes, or nullptr for a layer the model does not need.
std::string* slot_for(ManifestLayers& layers, const std::string& media_type) {
  if (media_type.ends_with(".model")) return &layers.model;
  if (media_type.ends_with(".projector")) return &layers.projector;
  return nullptr;
}

Result<ManifestLayers> parse_manifest(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail("清单不是有效的 JSON，已跳过");
  const auto layers = json.is_object() ? json.find("layers") : json.end();
  if (layers == json.end() || !layers->is_array()) return fail("清单中没有 layers 列表，已跳过");
  ManifestLayers found;
  for (const auto& layer : *layers) {
    if (!layer.is_object()) continue;
    const auto media_type = layer.find("mediaType");
    const auto digest = layer.find("digest");
    if (media_type == layer.end() || !media_type->is_string()) continue;
    if (digest == layer.end() || !digest->is_string()) continue;
    std::string* slot = slot_for(found, media_type->get_ref<const std::string&>());
    if (slot != nullptr && slot->empty()) *slot = digest->get<std::string>();
  }
  if (found.model.empty()) return fail("清单中没有模型层，已跳过");
  return found;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// blobs/sha256-<hex> for the digest "sha256:<hex>"; nothing when the digest is not a well-formed
// hash.
std::optional<fs::path> blob_path(const fs::path& store, std::string_view digest) {
  if (!digest.starts_with(kSha256Prefix)) return std::nullopt;
  const std::string_view hex = digest.substr(kSha256Prefix.size());
  if (hex.size() != kSha256HexLength || !std::ranges::all_of(hex, is_lower_hex)) return std::nullopt;
  return store / "blobs" / fmt::format("sha256-{}", hex);
}

// The GGUF blob of `digest` named by `manifest`, or nothing (and a note).
std::optional<fs::path> usable_blob(ScanContext& ctx, const fs::path& store, const fs::path& manifest,
                                    std::string_view digest) {
  auto blob = blob_path(store, digest);
  if (!blob) {
    ctx.note(fmt::format("{}: 清单中的摘要无效，已跳过", manifest.string()));
    return std::nullopt;
  }
  if (auto problem = gguf_file_problem(*blob)) {
    ctx.note(fmt::format("{}: {}: {}", manifest.string(), blob->string(), *problem));
    return std::nullopt;
  }
  return blob;
}

// The name of the model whose manifest is at `where` (below manifests/, host first): "<model>"
// in the default namespace, else "<namespace>-<model>", then "-<tag>" unless the tag is the
// default one.
std::string model_name_of(const std::vector<std::string>& where) {
  const std::size_t n = where.size();
  const std::string_view name_space = n >= 4 ? std::string_view(where[n - 3]) : kDefaultNamespace;
  const std::string& model = where[n - 2];
  const std::string& tag = where[n - 1];
  std::string name = name_space == kDefaultNamespace ? model : fmt::format("{}-{}", name_space, model);
  if (tag != kDefaultTag) name += "-" + tag;
  return tidy_model_name(name);
}

void add_manifest_model(ScanContext& ctx, const fs::path& store, const ListedEntry& manifest,
                        const std::vector<std::string>& where) {
  auto text = read_small_file(manifest.path, kMaxManifestBytes);
  if (!text) {
    ctx.note(fmt::format("{}: {}", manifest.path.string(), text.error().message()));
    return;
  }
  auto layers = parse_manifest(*text);
  if (!layers) {
    ctx.note(fmt::format("{}: {}", manifest.path.string(), layers.error().message()));
    return;
  }
  auto model_blob = usable_blob(ctx, store, manifest.path, layers->model);
  if (!model_blob) return;
  FoundModel model{.name = model_name_of(where), .model = *model_blob};
  if (!layers->projector.empty()) {
    if (auto projector = usable_blob(ctx, store, manifest.path, layers->projector)) {
      model.projector = *projector;
      model.projectorCaps = ReadMmprojCapabilities(*projector);
    }
  }
  ctx.add(std::move(model));
}

// The path of `file` below `root`, one name per level.
std::vector<std::string> names_below(const fs::path& root, const fs::path& file) {
  std::vector<std::string> names;
  for (const auto& part : file.lexically_relative(root)) names.push_back(part.string());
  return names;
}

}  // namespace

void scan_blob_store(ScanContext& ctx, const fs::path& store) {
  const fs::path manifests = store / "manifests";
  walk_folders(ctx, manifests, [&](const fs::path&, const std::vector<ListedEntry>& entries) {
    for (const auto& entry : entries) {
      // Hidden files are a file manager's or an editor's, not manifests.
      if (entry.is_folder || entry.name.starts_with('.')) continue;
      const auto where = names_below(manifests, entry.path);
      if (where.size() >= 3) add_manifest_model(ctx, store, entry, where);  // host/…/model/tag
    }
  });
}

}  // namespace quenlo::models::discovery
