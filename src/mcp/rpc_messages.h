// JSON-RPC 2.0 as the tool servers speak it: reading what arrives into messages of three
// shapes, and writing requests, notifications and answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quenlo::mcp {

// One text (a stdio line, an HTTP body, an SSE event's data) as messages: one object, or a
// batch of them. kProtocolError, saying what is wrong, for anything else.
Result<std::vector<nlohmann::json>> ParseMessages(std::string_view text);

enum class MessageShape { request, notification, answer };
// A message ParseMessages accepted: a request has a method and an id, a notification a method
// and no id, an answer an id and a result or an error.
Result<MessageShape> ShapeOf(const nlohmann::json& message);

nlohmann::json MakeRequest(int64_t id, std::string_view method, nlohmann::json params);
nlohmann::json MakeNotification(std::string_view method, nlohmann::json params = nullptr);
nlohmann::json MakeAnswer(const nlohmann::json& id, nlohmann::json result);
nlohmann::json MakeErrorAnswer(const nlohmann::json& id, int code, std::string_view message);

inline constexpr int kMethodNotFound = -32601;

// A message's text for an error message: at most `limit` bytes of it.
std::string Excerpt(std::string_view text, size_t limit = 200);

}  // namespace quenlo::mcp
