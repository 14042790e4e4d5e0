// The page's only way into the application: a loopback HTTP server that serves the embedded
// page, the user's image files (GET /local-file/<encoded path>), method calls (POST /api/call)
// and the event stream (GET /api/events). Only the window that was handed url() can use it
// (access_guard.h): other callers get 401 without the session cookie, 403 for a foreign Host
// or Origin or a wrong token.
//
// POST /api/call, Content-Type application/json (else 415), body
// {"method": "GetConfig", "args": [...]} ("args" may be left out when there are none), at most
// max_body_bytes (else 413, told by its length before the body is read). Answers 200 with {"result": <value>} when the method succeeds,
// 200 with {"error": "<text>"} when it fails (unknown method, bad arguments, or the method's own
// error; the page rejects the call's promise with that text), and 400 with a plain-text reason
// when the body is not such an object. Calls run concurrently, each on a worker of the server, a
// burst of them a few at a time in the order they came (worker_pool.h).
//
// POST /api/upload (only with an upload spool): a file's raw bytes into the spool, at most the
// spool's limit; see upload_route.cpp. Page methods then take the file by its id.
//
// GET /api/events: server-sent events in the format of event_hub.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bridge/access_guard.h"
#include "bridge/dispatcher.h"
#include "bridge/event_hub.h"
#include "bridge/local_files.h"
#include "bridge/page_assets.h"
#include "bridge/upload_spool.h"
#include "bridge/worker_pool.h"
#include "common/error.h"

namespace httplib {
class Server;
}

namespace quenlo::bridge {

struct HttpBridgeOptions {
  // Every open event stream holds a worker for as long as it is open, and a call holds one
  // until its method returns: most return at once (chat turns run on tasks of their own), but
  // a model switch can take minutes. 16 leaves room for the page's streams, a slow call and
  // the page's other calls at once.
  std::size_t worker_threads = 16;
  // How many of them serve connections that started less than `worker_patience` ago, at most
  // (worker_pool.h): twice the cores, so that a call waiting for the disk or a lock leaves the
  // processor to another.
  std::size_t busy_workers = 2 * usable_cores();
  std::chrono::milliseconds worker_patience{50};
  // Calls carry small files as Base64 (text attachments, small documents); large files come
  // through the upload route instead.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Where POST /api/upload puts files; none: the route is not served. Outlives the bridge.
  UploadSpool* uploads = nullptr;
  // A comment line on idle streams, so a connection whose page is gone is noticed.
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(15);
  PageAssets page = PageAssets();
  // Runs after each call and upload has been answered, on the thread that served it.
  std::function<void()> after_request;
  // Which of the user's image files /local-file/ serves; none without it.
  LocalFileFilter local_files;
};

class HttpBridge {
 public:
  // The dispatcher and the hub must outlive the bridge; every method is registered before
  // start(), since calls read the table without a lock.
  HttpBridge(const Dispatcher& dispatcher, EventHub& events, HttpBridgeOptions options = {});
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Binds `preferredPort` on 127.0.0.1 when it is free, else an ephemeral port, and serves on
  // a thread of its own. Once per object. Keeping the port of the last run keeps the page's
  // origin, and with it the page's local storage (theme and the like).
  Result<int> start(int preferredPort = 0);
  // Ends open event streams and stops the server; waits for calls that are still running.
  // Idle keep-alive connections delay it by about a second at most.
  void stop();

  int port() const { return port_; }
  // The address to open the page with, carrying the secret: give it to the window only.
  std::string url() const;

 private:
  void install_routes();

  const Dispatcher& dispatcher_;
  EventHub& events_;
  HttpBridgeOptions options_;
  std::unique_ptr<httplib::Server> server_;
  AccessGuard guard_;
  int port_ = 0;
  int listening_socket_ = -1;  // set while binding, before any thread runs
  std::thread thread_;
  std::atomic<bool> started_ = false;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> listen_ended_ = false;
};

}  // namespace quenlo::bridge
