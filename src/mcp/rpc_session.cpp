/*
 * Matches answers to blocked callers over one transport. request() files a Waiting under a fresh
 * id, sends, and sleeps on changed_; receive() sorts each incoming message, and takeAnswer() fills
 * the Waiting and wakes the sleepers. connectionEnded() and close() complete the outstanding
 * requests with an error, and the stored failure_ turns away later ones. All of them meet under
 * mu_, which is released before anything is sent or a handler is called.
 */
#include "mcp/rpc_session.h"

#include "common/log.h"
#include "mcp/mcp_servers.h"
#include "mcp/rpc_messages.h"

namespace quenlo::mcp {

using nlohmann::json;

// How long a notification of a given-up request may take to be sent.
constexpr std::chrono::seconds kCancelSendTimeout{5};

// Shared by the table and the blocked caller, so the caller can still read the answer after its id
// has left waiting_.
struct RpcSession::Waiting {
  bool done = false;
  Result<json> answer;
};

RpcSession::RpcSession(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

RpcSession::~RpcSession() { close(); }

Status RpcSession::open(const Context& ctx, Handlers handlers) {
  // Stored before the transport opens, because a message may arrive while open() is still running.
  handlers_ = std::move(handlers);
  return transport_->open(ctx, {.onMessage = [this](json message) { receive(std::move(message)); },
                                .onClosed = [this](const Error& reason) { connectionEnded(reason); }});
}

Result<json> RpcSession::request(const Context& ctx, std::string_view method, json params) {
  auto waiting = std::make_shared<Waiting>();
  int64_t id = 0;
  {
    MutexLock lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    id = nextId_++;
    // Filed before sending: the answer can arrive during send() itself, and takeAnswer() drops an
    // id it does not find.
    waiting_[id] = waiting;
  }
  auto forget = [this, id] {
    MutexLock lock(mu_);
    waiting_.erase(id);
  };
  if (auto sent = transport_->send(ctx, MakeRequest(id, method, std::move(params))); !sent) {
    forget();
    if (ctx.done()) sendCancelled(id, "the client gave up");
    return std::unexpected(sent.error());
  }
  {
    // The callback takes mu_ so that a cancellation cannot slip in between the check of ctx.done()
    // and the wait, where its wake-up would be lost. The lock is declared after woken and so is
    // released first.
    auto woken = ctx.on_cancel([this] {
      MutexLock lock(mu_);
      changed_.notify_all();
    });
    MutexLock lock(mu_);
    const auto deadline = ctx.deadline();
    while (!waiting->done && !ctx.done()) {
      if (deadline) {
        changed_.wait_until(lock.native(), *deadline);
      } else {
        changed_.wait(lock.native());
      }
    }
    waiting_.erase(id);
    // An answer that came in together with the cancellation still wins.
    if (waiting->done) return std::move(waiting->answer);
  }
  const Error reason = *ctx.err();
  sendCancelled(id, reason.is(kCanceled) ? "the user stopped it" : "it took too long");
  return std::unexpected(reason);
}

Status RpcSession::notify(const Context& ctx, std::string_view method, json params) {
  return transport_->send(ctx, MakeNotification(method, std::move(params)));
}

void RpcSession::sendCancelled(int64_t id, std::string_view reason) {
  {
    MutexLock lock(mu_);
    if (failure_ || closed_) return;
  }
  // The caller's context is usually over by now, so the notification gets a short one of its own.
  const Context ctx = Context::background().with_timeout(kCancelSendTimeout);
  if (auto sent = notify(ctx, "notifications/cancelled", {{"requestId", id}, {"reason", reason}}); !sent) {
    log::debug("[mcp] could not send a cancellation", {{"error", sent.error()}});
  }
}

void RpcSession::receive(json message) {
  // A message of no known shape is logged and dropped; the conversation goes on.
  auto shape = ShapeOf(message);
  if (!shape) {
    log::warn("[mcp] ignoring a message", {{"error", shape.error()}});
    return;
  }
  switch (*shape) {
    case MessageShape::answer: takeAnswer(message); break;
    case MessageShape::request: answerRequest(message); break;
    case MessageShape::notification:
      if (handlers_.onNotification) {
        handlers_.onNotification(message["method"].get<std::string>(), message.value("params", json::object()));
      }
      break;
  }
}

void RpcSession::answerRequest(const json& message) {
  const std::string method = message["method"].get<std::string>();
  json answer = method == "ping" ? MakeAnswer(message["id"], json::object())
                                 : MakeErrorAnswer(message["id"], kMethodNotFound, "method not found: " + method);
  const Context ctx = Context::background().with_timeout(kCancelSendTimeout);
  if (auto sent = transport_->send(ctx, answer); !sent) {
    log::debug("[mcp] could not answer the server", {{"method", method}, {"error", sent.error()}});
  }
}

void RpcSession::takeAnswer(const json& message) {
  const json& id = message["id"];
  if (!id.is_number_integer()) return;  // not one of ours: we number our requests
  MutexLock lock(mu_);
  auto found = waiting_.find(id.get<int64_t>());
  // request() removes its id when it gives up, so a late answer ends here.
  if (found == waiting_.end()) return;  // given up already
  Waiting& waiting = *found->second;
  if (message.contains("error")) {
    const json& error = message["error"];
    std::string text = error.is_object() ? error.value("message", "") : "";
    // An error without a usable message text is reported by an excerpt of its JSON.
    if (text.empty()) text = Excerpt(error.dump());
    waiting.answer = std::unexpected(Error(text, &kErrorAnswer));
  } else {
    waiting.answer = message["result"];
  }
  waiting.done = true;
  changed_.notify_all();
}

void RpcSession::connectionEnded(const Error& reason) {
  {
    MutexLock lock(mu_);
    if (failure_) return;
    failure_ = reason;
    for (auto& [id, waiting] : waiting_) {
      waiting->answer = std::unexpected(reason);
      waiting->done = true;
    }
    changed_.notify_all();
    // After close() the end is expected: the waiting requests are failed, but the owner is not
    // told.
    if (closed_) return;
  }
  if (handlers_.onClosed) handlers_.onClosed(reason);
}

void RpcSession::close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Called without mu_, since a transport that reports its end while closing comes back through
  // connectionEnded(), which takes the lock.
  transport_->close();
  MutexLock lock(mu_);
  // A reason the transport gave earlier is kept; otherwise later requests fail with this one.
  if (!failure_) failure_ = Error("the connection was closed", &kServerFailed);
  for (auto& [id, waiting] : waiting_) {
    if (waiting->done) continue;
    waiting->answer = std::unexpected(*failure_);
    waiting->done = true;
  }
  changed_.notify_all();
}

std::optional<Error> RpcSession::failure() const {
  MutexLock lock(mu_);
  return failure_;
}

}  // namespace quenlo::mcp
