// One JSON-RPC conversation with a server over a Transport: request ids (unique in the
// session), answers matched to their requests in whatever order they arrive, the server's
// own requests answered (ping; anything else "method not found"), notifications handed on.
// A request given up (its context cancelled or past its deadline) is followed by
// notifications/cancelled. When the transport ends, every waiting request fails at once with
// its reason, and so does every later one.
//
// Threads: request() blocks its caller until the answer, the end of the connection or its
// context; any number of callers at a time. Incoming messages arrive on the transport's
// thread (stdio: its reader; HTTP: the sender's own). `mu_` guards the waiting requests and
// the failure; it is never held while sending or while a handler runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "mcp/transport.h"

namespace quenlo::mcp {

// The server answered a request with a JSON-RPC error; the message is the server's.
inline constexpr ErrorKind kErrorAnswer{"the server refused the request"};

class RpcSession {
 public:
  struct Handlers {
    std::function<void(const std::string& method, const nlohmann::json& params)> onNotification;
    std::function<void(const Error& reason)> onClosed;  // the connection ended unexpectedly; once
  };

  explicit RpcSession(std::unique_ptr<Transport> transport);
  ~RpcSession();
  RpcSession(const RpcSession&) = delete;
  RpcSession& operator=(const RpcSession&) = delete;

  Status open(const Context& ctx, Handlers handlers);
  // The answer's result; kErrorAnswer for an error answer; the connection's end (kServerFailed,
  // kProtocolError); or the context's error.
  Result<nlohmann::json> request(const Context& ctx, std::string_view method, nlohmann::json params);
  Status notify(const Context& ctx, std::string_view method, nlohmann::json params = nullptr);
  void close();

  Transport& transport() { return *transport_; }
  const Transport& transport() const { return *transport_; }
  std::optional<Error> failure() const;

 private:
  struct Waiting;
  void receive(nlohmann::json message);
  void answerRequest(const nlohmann::json& message);
  void takeAnswer(const nlohmann::json& message);
  void connectionEnded(const Error& reason);
  void sendCancelled(int64_t id, std::string_view reason);

  std::unique_ptr<Transport> transport_;
  Handlers handlers_;
  mutable Mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, std::shared_ptr<Waiting>> waiting_ GUARDED_BY(mu_);
  int64_t nextId_ GUARDED_BY(mu_) = 1;
  std::optional<Error> failure_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quenlo::mcp
