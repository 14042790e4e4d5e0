// Finding GGUF models where the user already keeps them, so they are used where they lie: plain
// folders, the Hugging Face hub cache (…/models--org--repo/snapshots/<rev>/*.gguf), llama.cpp's
// own download cache, other local front-ends' model folders, and stores that keep GGUF files as
// content-addressed blobs named by manifests.
//
// A scan only ever reads folder listings, manifests and GGUF headers (never a whole model file),
// opens nothing but regular files, never follows a symlink loop, and stops at its limits. A folder
// or file that cannot be read becomes a note of its folder's scan, never an error of the scan.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "models/projector_header.h"

namespace quenlo::models {

// How a folder keeps its models, told from its layout.
enum class ModelFolderKind {
  plain,             // *.gguf files in the folder and its sub-folders
  huggingFaceCache,  // a hub cache, or one of its models--org--repo folders
  blobStore,         // manifests/…/<model>/<tag> naming blobs/sha256-<hex>
};

struct ScanLimits {
  int maxDepth = 6;                               // sub-folder levels below the scanned folder
  std::size_t maxEntries = 20000;                 // folder entries looked at, in all
  std::chrono::milliseconds maxTime{std::chrono::seconds(5)};
};

struct FoundModel {
  std::string name;                   // model id, unique within its scan
  std::filesystem::path model;        // absolute; the first part of a split model
  std::filesystem::path projector;    // absolute; empty when the model has none
  MmprojCapabilities projectorCaps;   // what the projector encodes, from its header
  int splitParts = 1;                 // files of a split model, all beside the first
};

struct FolderScan {
  std::filesystem::path folder;
  ModelFolderKind kind = ModelFolderKind::plain;
  std::vector<FoundModel> models;     // sorted by name
  std::vector<std::string> notes;     // what could not be read or was cut short, for the user
  bool complete = true;               // false when a limit ended the scan early
};

// The models of one folder of any kind.
FolderScan ScanModelFolder(const std::filesystem::path& folder, const ScanLimits& limits = {});

// Where the usual caches and front-end folders are, from the environment.
struct SearchPlaces {
  std::filesystem::path home;             // HOME
  std::filesystem::path xdgCacheHome;     // XDG_CACHE_HOME, else home/.cache
  std::filesystem::path xdgDataHome;      // XDG_DATA_HOME, else home/.local/share
  std::filesystem::path huggingFaceHub;   // HF_HUB_CACHE, else HF_HOME/hub, else xdgCacheHome/huggingface/hub
  std::filesystem::path llamaCppCache;    // LLAMA_CACHE, else xdgCacheHome/llama.cpp
  std::filesystem::path blobStore;        // OLLAMA_MODELS, else home/.ollama/models
};
SearchPlaces SearchPlacesFromEnvironment();

// A folder worth offering: it exists and holds at least one model.
struct ProposedFolder {
  std::filesystem::path folder;
  std::string label;  // where it comes from, for the user: "Hugging Face 缓存", …
  FolderScan scan;
};

// The folders of `places` that hold models, each scanned within `limits`, in a fixed order.
std::vector<ProposedFolder> ProposeModelFolders(const SearchPlaces& places, const ScanLimits& limits = {});

// The first name among "name", "name-2", "name-3", … that `taken` does not hold.
std::string FreeModelName(const std::set<std::string>& taken, const std::string& name);

// The label of a folder's kind, for grouping models in the picker.
std::string ModelFolderLabel(ModelFolderKind kind);

}  // namespace quenlo::models
