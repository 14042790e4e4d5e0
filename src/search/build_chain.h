// Assembling the search chain from the keys in effect: the keyed APIs first when their key is
// set (Tavily, then Ollama), then the two free result pages (360 So, then Bing). Every
// provider serves "general" and "code" and sits behind a breaker that opens after 3 failures
// for 30 seconds, with no retries.
#pragma once

#include <memory>
#include <string>

#include "search/chain.h"
#include "search/clock.h"
#include "search/endpoint.h"

namespace quenlo::search {

// Where each provider sends its requests; the real services unless a test says otherwise.
struct ServiceAddresses {
  std::string Tavily = kTavilyBaseURL;
  std::string Ollama = kOllamaBaseURL;
  std::string So360 = kSo360BaseURL;
  std::string Bing = kBingBaseURL;
};

struct ChainInputs {
  std::string TavilyAPIKey;  // empty leaves Tavily out
  std::string OllamaAPIKey;  // empty leaves Ollama out
  ServiceAddresses Addresses;
  std::shared_ptr<const Clock> Time = systemClock();  // for the breakers and the back-off
};

std::shared_ptr<SearchChain> buildSearchChain(const ChainInputs& inputs);

}  // namespace quenlo::search
