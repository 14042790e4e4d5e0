// Whole chat turns through the service, whatever engine answers them: a search provider with
// fixed answers, the events the window sees and what is stored.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "search/chain.h"
#include "service_fixture.h"

namespace quenlo::chat::testing {

// A search provider that answers every query with `hits` (two by default), or fails with
// `failure`, and remembers the queries. `duringSearch` runs inside each search: in the tool
// loop that is between two requests of a turn. All are set between turns only.
class FixedProvider : public search::Provider {
 public:
  std::string_view Name() const override { return "fixed"; }
  Result<search::SearchResponse> Search(const Context& ctx, std::string_view query) const override {
    return SearchWithOpts(ctx, query, {});
  }
  Result<search::SearchResponse> SearchWithOpts(const Context&, std::string_view query,
                                                const search::SearchOpts&) const override {
    if (duringSearch) duringSearch();
    std::lock_guard lock(mutex_);
    queries_.emplace_back(query);
    if (failure) return fail(*failure);
    return search::SearchResponse{.Results = hits, .Engine = "fixed"};
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

  std::function<void()> duringSearch;
  std::vector<search::SearchResult> hits = {
      {.Title = "Hit one", .URL = "https://one.example/", .Snippet = "first"},
      {.Title = "Hit two", .URL = "https://two.example/", .Snippet = "second"}};
  std::optional<std::string> failure;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> queries_;
};

inline std::vector<std::string> types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event["type"]);
  return out;
}

// Event types with runs of "thinking" and of "token" folded into one.
inline std::vector<std::string> folded(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& type : types(events)) {
    if (!out.empty() && out.back() == type && (type == "thinking" || type == "token")) continue;
    out.push_back(type);
  }
  return out;
}

inline size_t countOf(const std::vector<Json>& events, std::string_view type) {
  return std::ranges::count_if(events, [&](const Json& e) { return e["type"] == type; });
}

class ChatTurnTest : public ServiceTest {
 protected:
  // The turn's search goes to `provider`.
  void useProvider() {
    auto chain = std::vector<std::unique_ptr<search::ProviderWithCircuit>>{};
    chain.push_back(std::make_unique<search::ProviderWithCircuit>(provider, search::CircuitSettings{}, std::vector<std::string>{}));
    service->UpdateSearchChain(std::make_shared<search::SearchChain>(std::move(chain)));
  }

  // A service whose streamed requests time out after `timeout`; before the engine is set.
  void useStreamTimeout(std::chrono::milliseconds timeout) { useTimings({.streamTimeout = timeout}); }

  Status send(const std::string& text, const std::string& conversationID = "", const std::string& mode = "off") {
    return service->SendMessage(Context::background(), {.ConversationID = conversationID, .Content = text, .SearchMode = mode});
  }

  std::vector<store::Message> storedMessages(const std::string& conversationID) {
    auto messages = store::GetMessagesByConversation(*db_, conversationID, key);
    EXPECT_TRUE(messages);
    return messages ? *messages : std::vector<store::Message>{};
  }

  std::string firstConversation() {
    for (const auto& event : sink->events()) {
      if (event["type"] == "conversation_created") return event["content"]["id"];
    }
    return "";
  }

  // Runs `work` on its own thread and waits until the window has seen one more `waitFor`.
  std::thread inBackground(std::function<void()> work, const std::string& waitFor) {
    size_t before = countOf(sink->events(), waitFor);
    std::thread worker(std::move(work));
    for (int i = 0; i < 2000 && countOf(sink->events(), waitFor) == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return worker;
  }

  std::thread sendInBackground(const std::string& text, const std::string& waitFor, const std::string& conversationID = "",
                               const std::string& mode = "off") {
    return inBackground([this, text, conversationID, mode] { (void)send(text, conversationID, mode); }, waitFor);
  }

  std::vector<Json> eventsSince(size_t seen) const {
    auto events = sink->events();
    return {events.begin() + static_cast<std::ptrdiff_t>(seen), events.end()};
  }

  std::shared_ptr<FixedProvider> provider = std::make_shared<FixedProvider>();
};

}  // namespace quenlo::chat::testing
