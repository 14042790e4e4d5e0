/*
 * Converts tool steps to JSON and back, for single steps and for the stored list. toJSON defines
 * the key names and parseToolSteps looks up the same ones, so a renamed key must change in both or
 * stored steps lose that field. Reading skips list entries that are not objects and keeps the
 * others in order.
 */
#include "chat/tool_box.h"

#include "common/json_text.h"

namespace quenlo::chat {
namespace {

using Json = nlohmann::ordered_json;

// A key that is absent or holds something other than a string reads as empty text, without
// throwing.
std::string text(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

Json toJSON(const ToolStep& step) {
  Json images = Json::array();
  for (const auto& image : step.images) images.push_back({{"mime_type", image.mimeType}, {"data", image.data}});
  return {{"id", step.id},         {"server", step.server}, {"tool", step.tool},
          {"arguments", step.arguments}, {"state", step.state},   {"result", step.result},
          {"images", images},      {"started_at", step.startedAt}, {"duration_ms", step.durationMs}};
}

std::vector<ToolStep> parseToolSteps(std::string_view stored) {
  if (stored.empty()) return {};
  // With exceptions turned off, a parse error yields a discarded value, which the array test below
  // rejects.
  const Json list = Json::parse(stored, nullptr, false);
  if (!list.is_array()) return {};
  std::vector<ToolStep> steps;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    // A missing state becomes empty text here, not the struct's default "running", and missing
    // arguments become JSON null.
    ToolStep step{.id = text(item, "id"),
                  .server = text(item, "server"),
                  .tool = text(item, "tool"),
                  .arguments = item.value("arguments", Json()),
                  .state = text(item, "state"),
                  .result = text(item, "result"),
                  .startedAt = text(item, "started_at"),
                  .durationMs = item.value("duration_ms", Json(0)).is_number_integer() ? item["duration_ms"].get<int64_t>() : 0};
    if (auto images = item.find("images"); images != item.end() && images->is_array()) {
      for (const auto& image : *images) {
        if (image.is_object()) step.images.push_back({text(image, "mime_type"), text(image, "data")});
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::string toolStepsJSON(const std::vector<ToolStep>& steps) {
  // No steps are written as empty text rather than "[]"; parseToolSteps turns both back into an
  // empty list.
  if (steps.empty()) return "";
  Json list = Json::array();
  for (const auto& step : steps) list.push_back(toJSON(step));
  return json_text::write(list);
}

}  // namespace quenlo::chat
