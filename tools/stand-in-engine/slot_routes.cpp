// GET /slots?model=… and POST /slots/{id}?action=save|restore|erase&model=… with {"filename": …},
// the form the real engine takes (there is no /slots/{id}/save), allowed only with
// --slot-save-path.
#include "http_support.h"
#include "routes.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace stand_in {
namespace {

namespace fs = std::filesystem;

// A slot whose used flag is unset gets just the base fields; task id, token counts, params and
// next_token follow once it is set. The whole prompt is reported as processed and none of it as
// cached.
Json slot_json(const SlotState& slot, const ModelProfile& profile) {
  Json json = {{"id", slot.id}, {"n_ctx", profile.n_ctx}, {"speculative", false}, {"is_processing", slot.is_processing}};
  if (!slot.used) return json;
  json["id_task"] = slot.id_task;
  json["n_prompt_tokens"] = slot.n_prompt_tokens;
  json["n_prompt_tokens_processed"] = slot.n_prompt_tokens;
  json["n_prompt_tokens_cache"] = 0;
  json["params"] = Json{{"n_predict", -1}, {"stream", true}, {"reasoning_format", profile.reasoning_format}};
  json["next_token"] = Json::array({Json{{"has_next_token", slot.is_processing},
                                         {"has_new_line", false},
                                         {"n_remain", -1},
                                         {"n_decoded", slot.n_decoded}}});
  return json;
}

// The lease stays in scope until the reply is built, while the slot states come from a snapshot
// looked up by the model's id. Without a snapshot the reply is still 200, with an empty array.
void answer_slots(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  auto lease = acquire_model(context.router, request, Json::object());
  if (!lease) return send_error(response, lease.error());
  auto snapshot = context.router.snapshot((*lease)->model().definition.id);
  Json slots = Json::array();
  if (snapshot) {
    for (const auto& slot : snapshot->slots) slots.push_back(slot_json(slot, (*lease)->model().profile));
  }
  send_json(response, 200, slots);
}

// The name gets joined to the save path, so separators of either style, "." and ".." are refused.
// The empty test has to stay first, because front() and back() are undefined on an empty string.
bool valid_filename(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.front() != ' ' && name.back() != ' ';
}

// Adds prompt and generated tokens, so 120 and 30 give 150. A missing snapshot or an id past its
// slot list counts as 0; slot_id must not be negative, as just the upper end is tested.
long long slot_tokens(const std::optional<ModelSnapshot>& snapshot, int slot_id) {
  if (!snapshot || slot_id >= static_cast<int>(snapshot->slots.size())) return 0;
  const SlotState& slot = snapshot->slots[slot_id];
  return slot.n_prompt_tokens + slot.n_decoded;
}

void save_slot(const fs::path& file, int slot_id, long long tokens, const std::string& name,
               httplib::Response& response) {
  const std::string content = Json{{"stand_in_slot", slot_id}, {"n_tokens", tokens}}.dump();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the reply is filled in. Opening it truncates, so saving under a name already in use replaces
  // the old content.
  std::ofstream(file, std::ios::binary) << content;
  send_json(response, 200,
            Json{{"id_slot", slot_id}, {"filename", name}, {"n_saved", tokens},
                 {"n_written", content.size()}, {"timings", Json{{"save_ms", 0.2}}}});
}

void restore_slot(const fs::path& file, int slot_id, const std::string& name, httplib::Response& response) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // With exceptions off, bad JSON, including the empty text of an empty file, becomes a discarded
  // value. An unopenable file, broken JSON and a missing n_tokens can then share one error reply.
  const Json saved = Json::parse(content.str(), nullptr, false);
  if (!in || saved.is_discarded() || !saved.contains("n_tokens")) {
    return send_error(response, invalid_request(
                                    "Unable to restore slot, no available space in KV cache or invalid slot save file"));
  }
  send_json(response, 200,
            Json{{"id_slot", slot_id}, {"filename", name}, {"n_restored", saved["n_tokens"]},
                 {"n_read", content.str().size()}, {"timings", Json{{"restore_ms", 0.2}}}});
}

// The first check that fails decides the reply: body, model, save path, slot id, then action and
// filename. A failed model lookup is therefore reported even when no save path is set.
void answer_slot_action(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  auto body = parse_json_body(request);
  if (!body) return send_error(response, body.error());
  auto lease = acquire_model(context.router, request, *body);
  if (!lease) return send_error(response, lease.error());
  const std::string& save_path = context.router.options().slot_save_path;
  if (save_path.empty()) {
    return send_error(response, not_supported("This server does not support slots action. Start it with `--slot-save-path`"));
  }
  // The route pattern admits digits only, so a negative id cannot get here. With a slot_count of
  // 4, ids 0 to 3 pass.
  const int slot_id = std::stoi(request.matches[1]);
  if (slot_id >= (*lease)->model().profile.slot_count) return send_error(response, invalid_request("Invalid slot ID"));
  const std::string action = request.get_param_value("action");
  const auto snapshot = context.router.snapshot((*lease)->model().definition.id);
  // Erase is answered before the filename is looked at, so it needs none, but the save path check
  // above applies to it too.
  if (action == "erase") {
    return send_json(response, 200, Json{{"id_slot", slot_id}, {"n_erased", slot_tokens(snapshot, slot_id)}});
  }
  const std::string name = body->value("filename", "");
  if (action != "save" && action != "restore") return send_error(response, invalid_request("Invalid action"));
  if (!valid_filename(name)) return send_error(response, invalid_request("Invalid filename"));
  const fs::path file = fs::path(save_path) / name;
  if (action == "save") return save_slot(file, slot_id, slot_tokens(snapshot, slot_id), name, response);
  restore_slot(file, slot_id, name, response);
}

}  // namespace

// Both handlers capture context by reference, so it must outlive the server's use of them. The
// prefix is read once, at registration, so changing it later does not move the routes.
void register_slot_routes(httplib::Server& server, RouteContext& context) {
  server.Get(context.path("/slots"), [&](const httplib::Request& request, httplib::Response& response) {
    answer_slots(context, request, response);
  });
  server.Post(context.path(R"(/slots/(\d+))"), [&](const httplib::Request& request, httplib::Response& response) {
    answer_slot_action(context, request, response);
  });
}

}  // namespace stand_in
