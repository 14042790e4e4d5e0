// Helpers for the stand-in's own tests: JSON requests, reading a whole event stream, and waiting
// for a model to reach a status.
#pragma once

#include "stand_in_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::testing {

using Json = nlohmann::json;

struct HttpAnswer {
  int status = 0;
  Json body;
  std::string text;
};

HttpAnswer get_json(const StandInProcess& engine, const std::string& path, const httplib::Headers& headers = {});
HttpAnswer post_json(const StandInProcess& engine, const std::string& path, const Json& body,
                     const httplib::Headers& headers = {});

struct EventStream {
  int status = 0;
  std::vector<std::string> reads;  // the bytes of each network read, as they arrived
  std::string text;                // all bytes
  std::vector<Json> chunks;        // every "data: " payload that is JSON
  bool done = false;               // "data: [DONE]" arrived
  bool failed = false;             // the connection broke or timed out

  std::string content() const;    // joined delta.content pieces
  std::string reasoning() const;  // joined delta.reasoning_content pieces
};

// Splits raw event-stream bytes into its "data: " payloads.
EventStream parse_event_stream(std::string text);

EventStream stream_chat(const StandInProcess& engine, Json body, std::chrono::seconds read_timeout = std::chrono::seconds(30));

// Polls GET /v1/models until the model shows this status value (or gives the last one seen).
std::string wait_for_status(const StandInProcess& engine, const std::string& model, const std::string& status);

Json model_entry(const StandInProcess& engine, const std::string& model);

std::unique_ptr<StandInProcess> start_engine(StandInOptions options);

// Two ordinary models (one thinking) and a preset naming them "chat" (alias "default") and "thinker".
StandInOptions two_model_options();

Json user_message(const std::string& model, const std::string& text);

}  // namespace quenlo::testing
