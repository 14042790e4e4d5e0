/*
 * Turns text from a tool server into checked JSON-RPC messages and builds the messages sent back.
 * ParseMessages checks every envelope first, and ShapeOf then sorts one message by the members it
 * carries, relying on it being an object. The Make functions write the same envelope in the other
 * direction. Nothing here keeps state.
 */
#include "mcp/rpc_messages.h"

#include "mcp/mcp_servers.h"

namespace quenlo::mcp {
namespace {

using nlohmann::json;

Status checkEnvelope(const json& message) {
  if (!message.is_object()) return std::unexpected(Error("a message is not a JSON object", &kProtocolError));
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return std::unexpected(Error(fmt::format("not a JSON-RPC 2.0 message: {}", Excerpt(message.dump())), &kProtocolError));
  }
  return {};
}

}  // namespace

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 200 and a three-byte character at bytes 199 to 201, text[200] is a continuation
  // byte, so the cut moves back to 199 and drops the whole character.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return std::string(text.substr(0, cut)) + "…";
}

Result<std::vector<json>> ParseMessages(std::string_view text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(Error(fmt::format("not JSON: {}", Excerpt(text)), &kProtocolError));
  }
  std::vector<json> messages;
  if (parsed.is_array()) {
    for (auto& item : parsed) messages.push_back(std::move(item));
  } else {
    messages.push_back(std::move(parsed));
  }
  if (messages.empty()) return std::unexpected(Error("an empty batch of messages", &kProtocolError));
  // One bad message refuses the whole batch. A nested array is not unpacked, so it fails here as a
  // non-object.
  for (const auto& message : messages) {
    if (auto checked = checkEnvelope(message); !checked) return std::unexpected(checked.error());
  }
  return messages;
}

Result<MessageShape> ShapeOf(const json& message) {
  // An id of null counts as no id: with a method the message is a notification, without one it
  // fits no shape.
  const bool hasId = message.contains("id") && !message["id"].is_null();
  if (message.contains("method")) {
    if (!message["method"].is_string()) return std::unexpected(Error("a method that is not a string", &kProtocolError));
    return hasId ? MessageShape::request : MessageShape::notification;
  }
  if (hasId && (message.contains("result") || message.contains("error"))) return MessageShape::answer;
  return std::unexpected(Error(fmt::format("neither a request nor an answer: {}", Excerpt(message.dump())), &kProtocolError));
}

json MakeRequest(int64_t id, std::string_view method, json params) {
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // JSON-RPC allows only an object or array as params, so null means leaving the member out.
  if (!params.is_null()) request["params"] = std::move(params);
  return request;
}

json MakeNotification(std::string_view method, json params) {
  json notification = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) notification["params"] = std::move(params);
  return notification;
}

json MakeAnswer(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json MakeErrorAnswer(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace quenlo::mcp
