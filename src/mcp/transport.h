// How JSON-RPC messages reach a server and come back: one implementation per transport
// (stdio_transport.h, http_transport.h). The session above it (rpc_session.h) knows nothing of
// processes or HTTP.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace quenlo::mcp {

class Transport {
 public:
  struct Handlers {
    // One message from the server, parsed; from a reader thread or, over HTTP, from within send.
    std::function<void(nlohmann::json message)> onMessage;
    // The server can no longer be reached (its process ended, its output could not be read);
    // once, with kServerFailed or kProtocolError.
    std::function<void(const Error& reason)> onClosed;
  };

  virtual ~Transport() = default;
  // Connects (stdio: starts the process). The handlers must stay callable until close() returns.
  virtual Status open(const Context& ctx, Handlers handlers) = 0;
  // Sends one message. Over HTTP the answers it brings are handed to onMessage before it returns.
  virtual Status send(const Context& ctx, const nlohmann::json& message) = 0;
  // The revision both sides speak, once agreed (HTTP sends it along).
  virtual void setProtocolVersion(const std::string& version) { (void)version; }
  // Ends the connection politely, then by force; no handler runs after it returns.
  virtual void close() = 0;
  // The process group of a stdio server; 0 otherwise.
  virtual int processGroup() const { return 0; }
};

}  // namespace quenlo::mcp
