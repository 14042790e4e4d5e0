// A local model hub that speaks the hub's public protocol: search, a repository's tree, and
// resolve with a redirect to a second port that serves the bytes (Range honoured), as the hub's
// file host does. It holds one GGUF file (and a README), and more files when added, and plays
// faults on request: a connection cut mid-file, a slow file host, a missing repository, a gated
// one. Any repository name is answered with the same files.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/hub_client.h"
#include "support/local_server.h"

namespace quenlo::testing {

inline constexpr char kHubCommit[] = "0123456789abcdef0123456789abcdef01234567";
inline constexpr char kHubToken[] = "hf_test_token";

inline std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

inline std::string fileBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

// The hub's API on one port, its file host on another.
class LocalHub {
 public:
  explicit LocalHub(std::string fileName = "model-Q4_K_M.gguf", std::string content = fileBytes(300000))
      : bytes(std::move(content)), fileName_(std::move(fileName)) {
    api.on_get(R"(/api/models/([^/]+)/([^/]+)/tree/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      if (!allowed(request, response)) return;
      auto tree = nlohmann::json::array({{{"type", "file"}, {"path", fileName_}, {"size", 10},
                                          {"lfs", {{"oid", listedDigest}, {"size", bytes.size()}}}},
                                         {{"type", "file"}, {"path", "README.md"}, {"size", 5}},
                                         {{"type", "directory"}, {"path", "docs"}}});
      for (const auto& [path, content] : added_) {
        tree.push_back({{"type", "file"}, {"path", path}, {"size", 10}, {"lfs", {{"oid", sha256Hex(content)}, {"size", content.size()}}}});
      }
      if (pageSize > 0) {  // pages as the hub gives them, the next named in a Link header
        const size_t from = request.has_param("cursor") ? std::stoul(request.get_param_value("cursor")) : 0;
        const size_t to = std::min(tree.size(), from + pageSize);
        if (to < tree.size()) {
          response.set_header("Link", fmt::format("<{}{}?recursive=true&cursor={}>; rel=\"next\"", nextPageHost.empty() ? api.url() : nextPageHost,
                                                  request.path, to));
        }
        tree = nlohmann::json(tree.begin() + static_cast<std::ptrdiff_t>(from), tree.begin() + static_cast<std::ptrdiff_t>(to));
      }
      response.set_content(tree.dump(), "application/json");
    });
    api.on_get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      if (!allowed(request, response)) return;
      response.status = 302;
      response.set_header("Location", files.url("/bytes/" + request.matches[4].str()));
      response.set_header("X-Repo-Commit", kHubCommit);
    });
    api.on_get("/api/models", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"([{"id":"Qwen/Qwen3-0.6B-GGUF","downloads":1200,"likes":40,"gated":false},
                               {"id":"org/gated-GGUF","downloads":5,"likes":1,"gated":"manual"},{"nope":1}])",
                           "application/json");
    });
    files.on_get("/bytes/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string* content = contentOf(request.matches[1].str());
      if (!content) {
        response.status = 404;
        return;
      }
      if (slow) {
        response.set_content_provider(content->size(), "application/octet-stream",
                                      [this, content](size_t offset, size_t, httplib::DataSink& sink) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                        return !files.stopping() && sink.write(content->data() + offset, slowPiece);
                                      });
        return;
      }
      if (cutAfter > 0) {
        const size_t keep = cutAfter.exchange(0);
        // Part of the body, then the connection goes.
        response.set_content_provider(content->size(), "application/octet-stream",
                                      [content, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                        if (offset >= keep) return false;
                                        return sink.write(content->data() + offset, keep - offset);
                                      });
        return;
      }
      response.set_content(*content, "application/octet-stream");
    });
    api.start();
    files.start();
  }

  hub::HubClient client(std::string token = "") const {
    return hub::HubClient({.address = api.url(), .token = std::move(token)});
  }

  // Another file of the repository, listed with its own digest; add before the first request.
  void add(std::string path, std::string content) { added_.emplace_back(std::move(path), std::move(content)); }

  std::string bytes;
  std::string listedDigest = sha256Hex(bytes);
  bool gated = false;
  bool missing = false;
  std::atomic<bool> slow = false;
  size_t slowPiece = 1;  // bytes sent every 50 ms while slow
  std::atomic<size_t> cutAfter = 0;
  size_t pageSize = 0;       // entries per page of a tree; 0: one page
  std::string nextPageHost;  // where the next page is said to be; empty: this host
  LocalServer api;
  LocalServer files;

 private:
  std::string fileName_;
  std::vector<std::pair<std::string, std::string>> added_;

  const std::string* contentOf(const std::string& path) const {
    if (path == fileName_) return &bytes;
    for (const auto& [name, content] : added_) {
      if (name == path) return &content;
    }
    return nullptr;
  }
  bool allowed(const httplib::Request& request, httplib::Response& response) const {
    if (missing) {
      response.status = 404;
      return false;
    }
    if (gated && request.get_header_value("Authorization") != std::string("Bearer ") + kHubToken) {
      response.status = 401;
      return false;
    }
    return true;
  }
};

}  // namespace quenlo::testing
