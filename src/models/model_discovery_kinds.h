// The scan of each kind of model folder, all filling one ScanContext. A model's name here is
// only its base name: ScanModelFolder makes the names of one scan unique.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_discovery_scan.h"

namespace quenlo::models::discovery {

// The GGUF models of `folder` and its sub-folders; `entries` are the folder's own listing. A
// model's projector and split parts are looked for in the model's own folder.
void scan_plain_folder(ScanContext& ctx, const std::filesystem::path& folder, const std::vector<ListedEntry>& entries);
void scan_plain_folder(ScanContext& ctx, const std::filesystem::path& folder);

// The models of hub cache repository folders ("models--org--repo"), each from one snapshot.
void scan_hub_repos(ScanContext& ctx, const std::vector<std::filesystem::path>& repos);

// The models a blob store's manifests name.
void scan_blob_store(ScanContext& ctx, const std::filesystem::path& store);

// `raw` as a model id: ':' (which the engine's preset reader mangles in a section name) and '_'
// become '-', without doubled or outer '-'.
std::string tidy_model_name(std::string_view raw);

}  // namespace quenlo::models::discovery
