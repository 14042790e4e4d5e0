// Where a provider sends its requests and how long one request may take. The base addresses
// default to the real services; tests point them at a local server.
#pragma once

#include <chrono>
#include <string>

namespace quenlo::search {

inline constexpr const char* kBingBaseURL = "https://www.bing.com";
inline constexpr const char* kSo360BaseURL = "https://www.so.com";
inline constexpr const char* kOllamaBaseURL = "https://ollama.com";
inline constexpr const char* kTavilyBaseURL = "https://api.tavily.com";

struct Endpoint {
  std::string BaseURL;                  // scheme and host (and port), no trailing slash
  std::chrono::milliseconds Timeout{0};  // whole request, body included; zero means none
};

}  // namespace quenlo::search
