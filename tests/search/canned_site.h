// Stand-ins for the search services on the shared loopback server: each path answers with what
// the test set up, and the raw request targets are kept to check how queries were encoded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/local_server.h"

namespace quenlo::testing {

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  // Announces more body than it sends and then drops the connection.
  bool break_off = false;
};

class CannedSite {
 public:
  CannedSite() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    };
    server_.on_get(".*", handler);
    server_.on_post(".*", handler);
    server_.start();
  }

  std::string base() const { return server_.url(); }

  void serve(const std::string& path, CannedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Path and query of the last request exactly as sent, encoding included.
  std::string lastTarget() const {
    std::lock_guard lock(mutex_);
    return last_target_;
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    CannedAnswer canned{.status = 404, .body = "not found"};
    {
      std::lock_guard lock(mutex_);
      last_target_ = request.target;
      if (auto found = answers_.find(request.path); found != answers_.end()) canned = found->second;
    }
    response.status = canned.status;
    if (!canned.break_off) {
      response.set_content(canned.body, canned.content_type.c_str());
      return;
    }
    response.set_content_provider(
        canned.body.size() * 2, canned.content_type.c_str(),
        [body = canned.body](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset >= body.size()) return false;  // drops the connection mid-body
          sink.write(body.data() + offset, body.size() - offset);
          return true;
        });
  }

  mutable std::mutex mutex_;
  std::map<std::string, CannedAnswer> answers_;
  std::string last_target_;
  LocalServer server_;  // last: stops before the answers it reads go away
};

}  // namespace quenlo::testing
