// Router operations: list, status, load, unload, delete, reload, model info, properties.
#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"
#include "llm/client.h"

namespace quenlo::llm {
namespace {

using Json = nlohmann::ordered_json;

Result<Json> parse_json(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// Parsing and reading the entries share one try block, so malformed JSON and well-formed JSON of
// the wrong shape both come back as an ordinary error.
Result<std::vector<ModelEntry>> parse_models(const std::string& body) {
  try {
    return ParseModelsList(Json::parse(body));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The JSON library quotes and escapes the name, so a quotation mark or backslash in it cannot
// break the body.
std::string model_body(const std::string& name) { return EncodeBody(Json{{"model", name}}); }

// The router says why it refused only in its message, in varying letter case: read once here so
// callers ask the error's kind.
bool mentions_any(const std::string& body, std::initializer_list<std::string_view> phrases) {
  // Only the body is lowered, so the phrases passed in must be lower case already: "Model is
  // Already Running" matches "already running".
  const std::string text = utf8::to_lower(body);
  return std::ranges::any_of(phrases, [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

// A null kind makes a plain error that carries only its text.
Status refusal(std::string text, const ErrorKind* kind) { return std::unexpected(Error(std::move(text), kind)); }

}  // namespace

Result<std::vector<ListedModel>> Client::GetModelsList(const Context& ctx) const {
  auto response = send(ctx, {.path = "/v1/models"});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return failf("models endpoint returned status {}: {}", response->status, response->body);
  }
  auto entries = parse_models(response->body);
  if (!entries) return std::unexpected(entries.error());
  std::vector<ListedModel> models;
  // The values are matched to ListedModel's fields by position. Capabilities and aliases have the
  // same type, so swapping them would still compile and mix them up.
  for (auto& entry : *entries) models.push_back({entry.id, entry.capabilities, entry.status, entry.aliases, entry.failed, entry.exit_code});
  return models;
}

Result<ModelStatus> Client::GetModelStatus(const Context& ctx, const std::string& name) const {
  auto response = send(ctx, {.path = "/v1/models"});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return failf("models endpoint returned status {}: {}", response->status, response->body);
  }
  auto entries = parse_models(response->body);
  if (!entries) return std::unexpected(entries.error());
  // FindModel accepts aliases and fuzzy matches as well, so the name returned is the entry's id
  // and may differ from the one asked for. The pointer refers into the local list, hence the
  // copies made below.
  const ModelEntry* entry = FindModel(*entries, name);
  if (entry == nullptr) return failf("model {} not found in models list", name);
  return ModelStatus{entry->id, entry->status, entry->failed, entry->exit_code};
}

// Success means only that the router answered 200 to the request; WaitForModelLoaded is what
// follows the model until it is up. Its refusal of a model already running or loading carries a
// kind of its own, so callers can tell it from a real failure.
Status Client::LoadModel(const Context& ctx, const std::string& name) const {
  auto response = send(ctx, {.method = "POST", .path = "/models/load", .body = model_body(name)});
  if (!response) return wrap(response.error(), "load model request failed");
  log::info("[client] LoadModel response",
            {{"model", name}, {"status", response->status}, {"body", response->body}});
  if (response->status != 200) {
    // Both the status and the wording must fit: a 500 whose body says "already loaded" stays an
    // error without a kind.
    const bool already = response->status == 400 && mentions_any(response->body, {"already running", "already loaded"});
    return refusal(fmt::format("load model returned status {}: {}", response->status, response->body),
                   already ? &kModelAlreadyRunning : nullptr);
  }
  return {};
}

Status Client::UnloadModel(const Context& ctx, const std::string& name) const {
  auto response = send(ctx, {.method = "POST", .path = "/models/unload", .body = model_body(name)});
  if (!response) return wrap(response.error(), "unload model request failed");
  if (response->status != 200) {
    // The same double test as in LoadModel, so that an unload with nothing to do can be told from
    // one that failed.
    const bool notRunning = response->status == 400 && mentions_any(response->body, {"not running"});
    return refusal(fmt::format("unload model returned status {}: {}", response->status, response->body),
                   notRunning ? &kModelNotRunning : nullptr);
  }
  return {};
}

// The reload is a plain GET with a query. The list in a 200 answer is not read, and the body
// serves only for the error text.
Status Client::ReloadPresets(const Context& ctx) const {
  auto response = send(ctx, {.path = "/v1/models?reload=1"});
  if (!response) return wrap(response.error(), "reload presets request failed");
  if (response->status != 200) {
    return failf("reload presets returned status {}: {}", response->status, response->body);
  }
  log::info("[client] ReloadPresets: presets reloaded successfully");
  return {};
}

// The router rescans its models folder only for "?reload=1" on /v1/models; "/models?reload"
// without a value is accepted and ignored.
Status Client::ReloadModels(const Context& ctx) const {
  auto response = send(ctx, {.path = "/v1/models?reload=1"});
  if (!response) return wrap(response.error(), "reload models request failed");
  if (response->status != 200) {
    return failf("reload models returned status {}: {}", response->status, response->body);
  }
  return {};
}

Status Client::DeleteModel(const Context& ctx, const std::string& name) const {
  // The name goes out twice, escaped in the query and as it stands in the JSON body. Without the
  // escaping, a name such as "a&b" would end at the ampersand and start another parameter.
  auto response = send(ctx, {.method = "DELETE",
                             .path = "/models?model=" + http::url_encode(name),
                             .body = model_body(name)});
  if (!response) return wrap(response.error(), "delete model request failed");
  if (response->status != 200) {
    return failf("delete model returned status {}: {}", response->status, response->body);
  }
  log::info("[client] DeleteModel: model deleted", {{"model", name}});
  return {};
}

Result<ModelInfo> Client::GetModelInfoByName(const Context& ctx, const std::string& name) const {
  if (!name.empty()) {
    // Engines that serve one entry by id answer here; the router does not (404) and the
    // list below answers instead.
    auto direct = send(ctx, {.path = "/v1/models/" + http::url_encode(name)});
    // Nothing that goes wrong here is reported: a transport error, another status, a body that is
    // not a JSON object or an entry without an id all lead on to the list.
    if (direct && direct->status == 200) {
      if (auto body = parse_json(direct->body); body && body->is_object()) {
        ModelEntry entry = ParseModelEntry(*body);
        if (!entry.id.empty()) {
          log::info("[client] GetModelInfoByName: direct hit",
                    {{"model", entry.id}, {"caps", entry.capabilities}});
          return ModelInfo{entry.id, entry.capabilities, entry.input_modalities, entry.meta};
        }
      }
    }
  }

  auto response = send(ctx, {.path = "/v1/models"});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return failf("models endpoint returned status {}: {}", response->status, response->body);
  }
  log::debug("[client] /v1/models raw response", {{"raw_response", response->body}});
  auto entries = parse_models(response->body);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return fail("no models returned");

  // An exact id wins; without a name, the model that is running (or sleeping) rather than
  // whichever sorts first.
  const ModelEntry* target = nullptr;
  for (const auto& entry : *entries) {
    // With no name, "loading" and "unloaded" entries do not count. With a name only the id is
    // compared, so an alias finds nothing here, unlike in GetModelStatus.
    bool wanted = name.empty() ? entry.status == "loaded" || entry.status == "sleeping" : entry.id == name;
    if (wanted) {
      target = &entry;
      break;
    }
  }
  // An unknown name, or no running model, ends at the first entry instead of an error. The result
  // may therefore describe another model than the one asked for; its name field tells which. The
  // empty list was turned away above, so front() is valid.
  if (target == nullptr) target = &entries->front();
  log::info("[client] GetModelInfoByName", {{"model", name},
                                            {"target_id", target->id},
                                            {"caps", target->capabilities},
                                            {"raw_data_count", entries->size()}});
  return ModelInfo{target->id, target->capabilities, target->input_modalities, target->meta};
}

// An empty name leaves the query out, so the question goes to the server as a whole and not to one
// model.
Result<ServerProps> Client::GetServerProps(const Context& ctx, const std::string& name) const {
  std::string path = "/props";
  if (!name.empty()) path += "?model=" + http::url_encode(name);
  auto response = send(ctx, {.path = path});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return failf("props endpoint returned status {}", response->status);
  // Only the logged text is cut, at 500 bytes; the parsing below works on the whole body.
  std::string shown = response->body.size() > 500 ? response->body.substr(0, 500) + "..." : response->body;
  log::debug("[client] /props raw response", {{"raw_response", shown}});
  auto body = parse_json(response->body);
  if (!body) return std::unexpected(body.error());
  ServerProps props;
  try {
    // A missing or non-object "modalities" leaves all three flags false, and so does a missing
    // member. A member that is there but not a boolean throws and fails the call.
    if (auto modalities = body->find("modalities"); modalities != body->end() && modalities->is_object()) {
      props.vision = modalities->value("vision", false);
      props.audio = modalities->value("audio", false);
      props.video = modalities->value("video", false);
    }
    if (auto caps = body->find("chat_template_caps"); caps != body->end() && caps->is_object()) {
      for (const auto& [key, value] : caps->items()) {
        // Capabilities of other types are skipped without an error, so an absent key can mean
        // either not sent or not a boolean.
        if (value.is_boolean()) props.chat_template_caps[key] = value.get<bool>();
      }
    }
    // This line also rejects a body that is not an object: for "[]" the two lookups above find
    // nothing, but value() throws and the catch turns that into an error.
    props.chat_template = body->value("chat_template", "");
    props.chat_template_tool_use = body->value("chat_template_tool_use", "");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return props;
}

}  // namespace quenlo::llm
