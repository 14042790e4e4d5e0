// A loopback HTTP server for tests: register handlers, get the base address, and read back
// the requests it received.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query
  std::string body;
  httplib::Headers headers;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LocalServer() = default;
  ~LocalServer() { stop(); }

  // Handlers that record each request before answering it, so a test that reads
  // requests() after a call sees that call.
  void on_get(const std::string& pattern, Handler handler) { server_.Get(pattern, recording(std::move(handler))); }
  void on_post(const std::string& pattern, Handler handler) { server_.Post(pattern, recording(std::move(handler))); }
  void on_delete(const std::string& pattern, Handler handler) { server_.Delete(pattern, recording(std::move(handler))); }

  // Starts listening; register handlers first.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  // Set when the server is stopping, so streaming handlers can end.
  bool stopping() const { return stopping_; }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Handler recording(Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      record(req);
      handler(req, res);
    };
  }

  void record(const httplib::Request& req) {
    std::string path = req.path;
    char separator = '?';
    for (const auto& [key, value] : req.params) {
      path += separator + key + "=" + value;
      separator = '&';
    }
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, path, req.body, req.headers});
  }

  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quenlo::testing
