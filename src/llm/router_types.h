// What the router tells about its models, and the capability record derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::llm {

struct ModelMeta {
  int64_t vocab_type = 0;
  int64_t n_vocab = 0;
  int64_t n_ctx_train = 0;
  int64_t n_embd = 0;
  double n_params = 0;
  int64_t size = 0;  // bytes
};

// One entry of /v1/models as the router sends it.
struct ModelEntry {
  std::string id;
  std::vector<std::string> aliases;
  std::vector<std::string> capabilities;
  std::string status;  // "loaded", "loading", "unloaded", "sleeping", …
  bool failed = false;
  int64_t exit_code = 0;
  std::optional<ModelMeta> meta;
  std::vector<std::string> input_modalities;
};

struct ListedModel {
  std::string id;
  std::vector<std::string> capabilities;
  std::string status;
  std::vector<std::string> aliases;
  bool failed = false;  // the last load or run of the model ended in failure
  int64_t exit_code = 0;
};

struct ModelStatus {
  std::string name;
  std::string status;
  bool failed = false;
  int64_t exit_code = 0;
};

struct ModelInfo {
  std::string name;
  std::vector<std::string> capabilities;
  std::vector<std::string> input_modalities;
  std::optional<ModelMeta> meta;
};

struct ServerProps {
  bool vision = false;
  bool audio = false;
  bool video = false;
  std::map<std::string, bool> chat_template_caps;
  std::string chat_template;
  std::string chat_template_tool_use;
};

// What the loaded model takes and does. All members are always present in JSON.
struct ModelCapabilities {
  bool image_input = false;
  bool audio_input = false;
  bool video_input = false;
  bool text_input = true;
  bool reasoning = false;
  bool mmproj_loaded = false;
  bool has_mtp = false;
  std::string thinking_mode;  // "none", "template" or "reasoning"
  bool soft_switch_support = false;
  double n_params = 0;
  bool tool_call_support = false;

  bool operator==(const ModelCapabilities&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ModelMeta& meta);
void to_json(nlohmann::ordered_json& j, const ListedModel& model);
void to_json(nlohmann::ordered_json& j, const ModelStatus& status);
void to_json(nlohmann::ordered_json& j, const ModelInfo& info);
void to_json(nlohmann::ordered_json& j, const ModelCapabilities& caps);

// The entries of a /v1/models body; throws nlohmann::json::exception on a body of the wrong shape.
std::vector<ModelEntry> ParseModelsList(const nlohmann::ordered_json& body);
ModelEntry ParseModelEntry(const nlohmann::ordered_json& entry);

// Capability words in any of the shapes engines send: a list of texts, a list of objects
// (their "name" then "type" texts), or one text. Anything else gives no words.
std::vector<std::string> parseCapabilitiesRaw(const nlohmann::ordered_json& raw);

// Case-insensitive containment either way; never matches "default".
bool FuzzyMatchModelID(const std::string& listed_id, const std::string& wanted);

// The entry a name refers to: an exact id anywhere in the list first, then an alias, then the
// first fuzzy match. Exact before fuzzy matters: the router lists "Qwen3-4B" before
// "Qwen3-4B-Instruct", and the fuzzy rule alone would read the wrong model's status.
const ModelEntry* FindModel(const std::vector<ModelEntry>& entries, const std::string& name);

// Input capabilities from capability words and input modalities; text input always.
ModelCapabilities DetectCapabilities(const std::string& name,
                                     const std::vector<std::string>& capabilities,
                                     const std::vector<std::string>& input_modalities);

}  // namespace quenlo::llm
