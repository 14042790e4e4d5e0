// A tool server at a URL (streamable HTTP): every message is a POST, answered by one JSON body
// or by a stream of server-sent events carrying messages; 202 for a notification. The session
// id the server hands out (Mcp-Session-Id) goes back with every later request, together with
// the agreed revision; close() ends the session with a DELETE. The configured headers may hold
// secrets (a bearer token) and are never logged.
//
// Threads: send() runs on its caller's thread and hands the answers it brings to onMessage
// before it returns; any number of sends at a time. `mu_` guards the session id and the
// revision; it is never held during a request.
#pragma once

#include <map>
#include <string>

#include "common/thread_annotations.h"
#include "mcp/transport.h"

namespace quenlo::mcp {

struct HttpEndpoint {
  std::string url;
  std::map<std::string, std::string> headers;
};

class HttpTransport : public Transport {
 public:
  HttpTransport(HttpEndpoint endpoint, size_t maxMessageBytes);
  ~HttpTransport() override;

  Status open(const Context& ctx, Handlers handlers) override;
  Status send(const Context& ctx, const nlohmann::json& message) override;
  void setProtocolVersion(const std::string& version) override;
  void close() override;

 private:
  struct Exchange;
  std::vector<std::pair<std::string, std::string>> requestHeaders();
  Status deliver(const std::string& text);
  Status failed(const Error& reason);

  const HttpEndpoint endpoint_;
  const size_t maxMessageBytes_;
  Handlers handlers_;
  Mutex mu_;
  std::string sessionId_ GUARDED_BY(mu_);
  std::string protocolVersion_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;
};

}  // namespace quenlo::mcp
