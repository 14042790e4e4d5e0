// Where the chat engine's events go. The application implements it (the page bridge); tests
// record what arrives. Calls may come from any task, concurrently.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quenlo::chat {

inline constexpr std::string_view kStreamEventName = "chat:stream";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // One named event with its single payload value.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // An event that also reaches pages that start listening later (a start-up error raised
  // before the page has loaded). Sinks without listeners of their own just emit it.
  virtual void emitRetained(std::string_view name, const nlohmann::ordered_json& payload) { emit(name, payload); }
};

}  // namespace quenlo::chat
