/*
 * Turns the JSON results of a tool server into ToolPage and CallResult records, strict about
 * structure and lenient about single fields. ReadToolPage and ReadCallResult return a malformed()
 * error at the first part of the wrong shape, so a caller gets a whole record or none. Strings go
 * through text(), and readItem flattens the kinds of content item into one ContentItem.
 */
#include "mcp/tool_messages.h"

#include "mcp/rpc_messages.h"

namespace quenlo::mcp {
namespace {

using nlohmann::json;

// A missing field and one of another type both read as an empty string, so callers cannot tell
// them apart.
std::string text(const json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::unexpected<Error> malformed(std::string_view what, const json& value) {
  return std::unexpected(Error(fmt::format("{}: {}", what, Excerpt(value.dump())), &kProtocolError));
}

ContentItem readItem(const json& item) {
  ContentItem content{.type = text(item, "type"), .text = text(item, "text"), .data = text(item, "data"),
                      .mimeType = text(item, "mimeType"), .uri = text(item, "uri")};
  if (content.type == "resource_link") {
    content.text = text(item, "name");
  } else if (content.type == "resource" && item.contains("resource") && item["resource"].is_object()) {
    // The nested object replaces all four fields, so one it lacks ends up empty even if the item
    // itself had it.
    const json& resource = item["resource"];
    content.uri = text(resource, "uri");
    content.text = text(resource, "text");
    content.data = text(resource, "blob");
    content.mimeType = text(resource, "mimeType");
  }
  return content;
}

}  // namespace

Result<ToolPage> ReadToolPage(const json& result) {
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
    return malformed("a tool list without tools", result);
  }
  ToolPage page;
  for (const json& tool : result["tools"]) {
    if (!tool.is_object() || text(tool, "name").empty()) return malformed("a tool without a name", tool);
    // A schema that is absent or not an object becomes {"type": "object"}, which admits any object
    // as arguments.
    json schema = tool.contains("inputSchema") && tool["inputSchema"].is_object() ? tool["inputSchema"]
                                                                                   : json{{"type", "object"}};
    page.tools.push_back({text(tool, "name"), text(tool, "title"), text(tool, "description"), std::move(schema)});
  }
  page.nextCursor = text(result, "nextCursor");
  return page;
}

Result<CallResult> ReadCallResult(const json& result) {
  if (!result.is_object()) return malformed("a tool result that is not an object", result);
  CallResult call;
  if (auto content = result.find("content"); content != result.end()) {
    if (!content->is_array()) return malformed("tool result content that is not a list", *content);
    for (const json& item : *content) {
      if (!item.is_object()) return malformed("a content item that is not an object", item);
      call.content.push_back(readItem(item));
    }
  } else if (!result.contains("structuredContent")) {
    // Content may be absent only when structuredContent is there; content that is not a list fails
    // even then.
    return malformed("a tool result without content", result);
  }
  auto flag = result.find("isError");
  // Only a JSON true marks an error: the string "true" or the number 1 reads as false.
  call.isError = flag != result.end() && flag->is_boolean() && flag->get<bool>();
  if (auto structured = result.find("structuredContent"); structured != result.end()) call.structuredContent = *structured;
  return call;
}

}  // namespace quenlo::mcp
