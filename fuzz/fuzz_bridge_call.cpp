// The page bridge's POST /api/call: the body decoded into a method name and arguments, and the
// arguments converted to each method's parameter types by bind_method, with methods taking the
// parameter types of the real method table. A call's arguments never make the bridge fail
// as if the method had (500): they are the page's mistake (4xx) or a result. The answer is
// always one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "bridge/dispatcher.h"
#include "bridge/method_binding.h"
#include "bridge/routes.h"
#include "chat/window_forms.h"
#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "llm/auxiliary_types.h"
#include "llm/wire_types.h"

namespace {

using Json = nlohmann::ordered_json;
using quenlo::bridge::bind_method;

quenlo::bridge::Dispatcher makeDispatcher() {
  quenlo::bridge::Dispatcher d;
  bind_method(d, "SendMessage", [](const quenlo::chat::SendMessageParams& params) { return Json(params); });
  bind_method(d, "CountTokens", [](const std::vector<quenlo::llm::ChatMessage>& messages) {
    return Json(messages);
  });
  bind_method(d, "SetLoraAdapters", [](const std::vector<quenlo::llm::LoraAdapter>& adapters) {
    return Json(adapters);
  });
  // The record is decoded and checked as the real method does; refusals are results here, so
  // that a 500 can only come from the bridge.
  bind_method(d, "UpdateConfig", [](const Json& value) {
    auto decoded = quenlo::config::FromJson(value);
    return decoded && quenlo::config::Validate(*decoded).has_value();
  });
  bind_method(d, "SaveSlot", [](std::int64_t slot) { return slot; });
  bind_method(d, "SetRAGEnabled", [](bool enabled) { return enabled; });
  bind_method(d, "UploadDocument", [](const std::string& collection, const std::string& name,
                                      const std::string& content, const std::string& mime) {
    return collection.size() + name.size() + content.size() + mime.size();
  });
  bind_method(d, "Search", [](const std::optional<std::string>& query, double weight) {
    return Json{{"query", query.value_or("")}, {"weight", weight}};
  });
  bind_method(d, "StopGeneration", [] {});
  return d;
}

// SaveSlot answers with its argument: an accepted call must have read the number the page sent,
// not one wrapped or rounded into the parameter's type.
void checkEcho(const std::string& body, const Json& answer) {
  const Json call = Json::parse(body, nullptr, false);
  if (!answer.contains("result") || call.value("method", Json()) != "SaveSlot") return;
  const Json& sent = call.at("args").at(0);
  if (sent.dump() != answer.at("result").dump()) {
    quenlo::fuzz::propertyBroken("an accepted argument was changed on its way to the method");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlo::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quenlo::bridge::Dispatcher dispatcher = makeDispatcher();
  httplib::Request request;
  request.method = "POST";
  request.path = "/api/call";
  request.set_header("Content-Type", "application/json");
  request.body.assign(reinterpret_cast<const char*>(data), size);
  httplib::Response response;
  quenlo::bridge::serve_call(dispatcher, request, response);

  if (response.status == 500) {
    std::fprintf(stderr, "%s\n", response.body.c_str());
    quenlo::fuzz::propertyBroken("the page's arguments were reported as a method failure");
  }
  const Json answer = Json::parse(response.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) quenlo::fuzz::propertyBroken("the answer is not a JSON object");
  checkEcho(request.body, answer);
  return 0;
}
