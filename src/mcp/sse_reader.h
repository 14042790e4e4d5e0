// Server-sent events as a streamable HTTP server answers with them: the data of each
// "message" event, whatever pieces the body arrives in.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::mcp {

class SseReader {
 public:
  explicit SseReader(size_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

  // Takes the next piece of the body; `onEvent` gets the data of each complete event.
  // kProtocolError when an event grows past the limit.
  Status feed(std::string_view piece, const std::function<void(const std::string& data)>& onEvent);

 private:
  void takeLine(std::string_view line, const std::function<void(const std::string& data)>& onEvent);

  size_t maxEventBytes_;
  std::string pending_;  // the unfinished line
  std::string data_;     // the event's data so far
  std::string event_;    // the event's name, empty for "message"
  bool hasData_ = false;
};

}  // namespace quenlo::mcp
