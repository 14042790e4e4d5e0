/*
 * Builds the provider list in order of preference, then wraps each entry in its own breaker with
 * shared settings and clock. The order of the push_back calls is the order in which the chain
 * tries the providers.
 */
#include "search/build_chain.h"

#include "search/bing.h"
#include "search/ollama.h"
#include "search/so360.h"
#include "search/tavily.h"

namespace quenlo::search {
namespace {

using namespace std::chrono_literals;

constexpr CircuitSettings kBreakerSettings{.FailureThreshold = 3, .ResetTimeout = 30s, .MaxRetries = 0};

}  // namespace

std::shared_ptr<SearchChain> buildSearchChain(const ChainInputs& inputs) {
  std::vector<std::shared_ptr<const Provider>> providers;
  if (!inputs.TavilyAPIKey.empty()) {
    // The time-outs add up to 66 s (30 + 20 + 8 + 8), more than the 35 s of kChainDeadline: a
    // Tavily call that takes its full 30 s leaves about 5 s for the rest.
    providers.push_back(std::make_shared<TavilyProvider>(inputs.TavilyAPIKey,
                                                         Endpoint{inputs.Addresses.Tavily, 30s}));
  }
  if (!inputs.OllamaAPIKey.empty()) {
    providers.push_back(std::make_shared<OllamaProvider>(inputs.OllamaAPIKey,
                                                         Endpoint{inputs.Addresses.Ollama, 20s}));
  }
  providers.push_back(std::make_shared<So360Provider>(Endpoint{inputs.Addresses.So360, 8s}));
  providers.push_back(std::make_shared<BingProvider>(Endpoint{inputs.Addresses.Bing, 8s}));

  std::vector<std::unique_ptr<ProviderWithCircuit>> breakers;
  for (auto& provider : providers) {
    // Moving leaves null pointers behind in providers, so that list is finished with after this
    // loop.
    breakers.push_back(std::make_unique<ProviderWithCircuit>(
        std::move(provider), kBreakerSettings, std::vector<std::string>{"general", "code"},
        inputs.Time));
  }
  return std::make_shared<SearchChain>(std::move(breakers), inputs.Time);
}

}  // namespace quenlo::search
