/*
 * Converts the router's JSON into model records, writes records back as JSON, and selects among
 * parsed entries. ParseModelsList walks the "data" array and has ParseModelEntry read each item;
 * members that are absent or of an unexpected container type are passed over, but a missing "data"
 * throws, so callers must catch. The JSON library finds the to_json overloads by argument type,
 * which is how a nested record converts without an explicit call. FindModel and DetectCapabilities
 * work on values already parsed.
 */
#include "llm/router_types.h"

#include "llm/json_read.h"

#include "common/utf8.h"

namespace quenlo::llm {
namespace {

using Json = nlohmann::ordered_json;


// A missing key or a value that is no array gives an empty list, and other items are skipped:
// ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> string_list(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

void to_json(Json& j, const ModelMeta& m) {
  j = Json{{"vocab_type", m.vocab_type}, {"n_vocab", m.n_vocab}, {"n_ctx_train", m.n_ctx_train},
           {"n_embd", m.n_embd},         {"n_params", m.n_params}, {"size", m.size}};
}

// Aliases and failure details, which GetModelsList also fills in, are not written.
void to_json(Json& j, const ListedModel& m) {
  j = Json{{"id", m.id}, {"capabilities", m.capabilities}, {"status", m.status}};
}

void to_json(Json& j, const ModelStatus& s) {
  j = Json{{"name", s.name}, {"status", s.status}};
  // The two failure members are written only when they say something, so a reader must take a
  // missing "failed" as false and a missing "exit_code" as 0.
  if (s.failed) j["failed"] = true;
  if (s.exit_code != 0) j["exit_code"] = s.exit_code;
}

void to_json(Json& j, const ModelInfo& info) {
  // "meta" is always present and is null when nothing is known. Both branches are wrapped in Json
  // to give the conditional one type.
  j = Json{{"name", info.name},
           {"capabilities", info.capabilities},
           {"input_modalities", info.input_modalities},
           {"meta", info.meta ? Json(*info.meta) : Json(nullptr)}};
}

void to_json(Json& j, const ModelCapabilities& c) {
  j = Json{{"image_input", c.image_input},
           {"audio_input", c.audio_input},
           {"video_input", c.video_input},
           {"text_input", c.text_input},
           {"reasoning", c.reasoning},
           {"mmproj_loaded", c.mmproj_loaded},
           {"has_mtp", c.has_mtp},
           {"thinking_mode", c.thinking_mode},
           {"soft_switch_support", c.soft_switch_support},
           {"n_params", c.n_params},
           {"tool_call_support", c.tool_call_support}};
}

ModelEntry ParseModelEntry(const Json& j) {
  ModelEntry entry;
  read_member(j, "id", entry.id);
  entry.aliases = string_list(j, "aliases");
  if (auto caps = j.find("capabilities"); caps != j.end()) entry.capabilities = parseCapabilitiesRaw(*caps);
  if (auto status = j.find("status"); status != j.end() && status->is_object()) {
    read_member(*status, "value", entry.status);
    read_member(*status, "failed", entry.failed);
    read_member(*status, "exit_code", entry.exit_code);
  }
  if (auto meta = j.find("meta"); meta != j.end() && meta->is_object()) {
    // Any "meta" object sets entry.meta, even an empty one, so "no meta" stays distinct from "meta
    // with default values".
    ModelMeta m;
    read_member(*meta, "vocab_type", m.vocab_type);
    read_member(*meta, "n_vocab", m.n_vocab);
    read_member(*meta, "n_ctx_train", m.n_ctx_train);
    read_member(*meta, "n_embd", m.n_embd);
    read_member(*meta, "n_params", m.n_params);
    read_member(*meta, "size", m.size);
    entry.meta = m;
  }
  if (auto arch = j.find("architecture"); arch != j.end() && arch->is_object()) {
    entry.input_modalities = string_list(*arch, "input_modalities");
  }
  return entry;
}

std::vector<ModelEntry> ParseModelsList(const Json& body) {
  std::vector<ModelEntry> entries;
  // at() throws when the key is missing, whereas a null "data" counts as a list without models.
  const Json& data = body.at("data");
  if (data.is_null()) return entries;
  for (const auto& item : data) entries.push_back(ParseModelEntry(item));
  return entries;
}

// Accepts a single string, or an array that mixes strings and objects. An object adds its "name"
// and then its "type": ["a", {"name": "b", "type": "c"}] gives a, b, c. Other shapes add nothing.
std::vector<std::string> parseCapabilitiesRaw(const Json& raw) {
  std::vector<std::string> words;
  if (raw.is_string()) return {raw.get<std::string>()};
  if (!raw.is_array()) return words;
  for (const auto& item : raw) {
    if (item.is_string()) {
      words.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      for (const char* key : {"name", "type"}) {
        if (auto it = item.find(key); it != item.end() && it->is_string()) words.push_back(it->get<std::string>());
      }
    }
  }
  return words;
}

// Either text may contain the other, in any letter case: "Qwen3-8B" matches "qwen3-8b-q4_k_m". The
// word "default" is excluded, so it can be found only as an exact id or alias and not as part of
// some longer id.
bool FuzzyMatchModelID(const std::string& listed_id, const std::string& wanted) {
  std::string a = utf8::to_lower(listed_id);
  std::string b = utf8::to_lower(wanted);
  if (a == "default" || b == "default") return false;
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

// Three separate passes keep the ranking: an exact id late in the list beats an alias or a partial
// match earlier in it. The pointer refers into `entries` and is valid only while that vector lives
// unchanged.
const ModelEntry* FindModel(const std::vector<ModelEntry>& entries, const std::string& name) {
  for (const auto& entry : entries) {
    if (entry.id == name) return &entry;
  }
  for (const auto& entry : entries) {
    for (const auto& alias : entry.aliases) {
      if (alias == name) return &entry;
    }
  }
  for (const auto& entry : entries) {
    if (FuzzyMatchModelID(entry.id, name)) return &entry;
  }
  return nullptr;
}

// Flags are only ever switched on, so the result is the union of both lists. The two use different
// words for images: "vision" or "multimodal" as a capability, "image" as an input modality. Fields
// other than the three input flags keep their defaults.
ModelCapabilities DetectCapabilities(const std::string&, const std::vector<std::string>& capabilities,
                                     const std::vector<std::string>& input_modalities) {
  ModelCapabilities caps;
  for (const auto& word : capabilities) {
    std::string w = utf8::to_lower(word);
    if (w == "vision" || w == "multimodal") caps.image_input = true;
    if (w == "audio" || w == "speech") caps.audio_input = true;
    if (w == "video") caps.video_input = true;
  }
  for (const auto& modality : input_modalities) {
    std::string m = utf8::to_lower(modality);
    if (m == "image") caps.image_input = true;
    if (m == "audio") caps.audio_input = true;
    if (m == "video") caps.video_input = true;
  }
  return caps;
}

}  // namespace quenlo::llm
