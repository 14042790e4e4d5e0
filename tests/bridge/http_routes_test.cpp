// What the window gets from each route once it holds the session: calls, page files, local
// image files and the event stream, and how the server ends.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "support/temp_dir.h"

namespace quenlo::bridge {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Binds one method that returns its argument and one that always fails, so the reply alone tells
// whether a result or an error came through.
class HttpRoutes : public BridgeFixture {
 protected:
  void SetUp() override {
    bind_method(dispatcher_, "Echo", [](const ordered_json& value) { return value; });
    bind_method(dispatcher_, "Refuse", []() -> Status { return fail("应用未就绪。"); });
    // The lambda reads shows at each request, so a test may set it after the start. Calling an
    // empty std::function would throw, hence the check before the call.
    start({.local_files = [this](const std::filesystem::path& real) { return shows && shows(real); }});
  }

  // Which local images the program lets the page show; none until a test says.
  std::function<bool(const std::filesystem::path&)> shows;

  httplib::Result call(const std::string& body, const std::string& type = "application/json") {
    return window_client()->Post("/api/call", body, type.c_str());
  }
};

TEST_F(HttpRoutes, CallsAnswerWithTheResultOrTheErrorText) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The status separates who failed: 500 when the method itself fails, 404 when no method has the
  // name, 400 when the arguments do not fit. Leaving out args counts as an empty list, so both
  // Refuse calls get the same answer.
  const std::vector<Case> cases = {
      {R"({"method":"Echo","args":[{"text":"你好 <b>"}]})", 200, R"({"result":{"text":"你好 <b>"}})"},
      {R"({"method":"Refuse"})", 500, R"({"error":"应用未就绪。"})"},
      {R"({"method":"Refuse","args":[]})", 500, R"({"error":"应用未就绪。"})"},
      {R"({"method":"Nope","args":[]})", 404, R"({"error":"unknown method: Nope"})"},
      {R"({"method":"Echo","args":[]})", 400,
       R"({"error":"Echo: invalid arguments: argument 1 is missing"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = call(c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    // Both sides are parsed first, so spacing and the way non-ASCII text is escaped do not matter.
    EXPECT_EQ(ordered_json::parse(response->body), ordered_json::parse(c.reply));
  }
}

TEST_F(HttpRoutes, AMalformedCallIsABadRequest) {
  struct Case {
    std::string body;
    std::string type;
    int status;
  };
  // The first five bodies are wrong in themselves. The last two are valid calls, so only their
  // content type can bring the 415.
  const std::vector<Case> cases = {
      {"not json", "application/json", 400},
      {R"(["Echo"])", "application/json", 400},
      {R"({"args":[]})", "application/json", 400},
      {R"({"method":7})", "application/json", 400},
      {R"({"method":"Echo","args":{"0":1}})", "application/json", 400},
      {R"({"method":"Echo","args":[1]})", "text/plain", 415},
      {R"({"method":"Echo","args":[1]})", "application/x-www-form-urlencoded", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.type);
    auto response = call(c.body, c.type);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(ordered_json::parse(response->body).contains("error")) << response->body;
  }
  auto with_charset = call(R"({"method":"Echo","args":[1]})", "application/json; charset=utf-8");
  ASSERT_TRUE(with_charset);
  EXPECT_EQ(with_charset->body, R"({"result":1})");
}

TEST_F(HttpRoutes, ACallBodyOverTheLimitIsRefused) {
  // SetUp has already started a bridge. start() replaces bridge_, port_ and secret_, so clients
  // must be made after it, as call() does each time.
  bridge_->stop();
  start({.max_body_bytes = 1024});
  // 26 characters before the x's and 3 after make 2077 bytes, about twice the limit.
  const std::string big = R"({"method":"Echo","args":[")" + std::string(2048, 'x') + R"("]})";
  auto response = call(big);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(call(R"({"method":"Echo","args":[1]})")->body, R"({"result":1})");

  // Sent in chunks, the body has no length to check beforehand: it is cut off at the limit as
  // it arrives, not read up to the upload limit.
  auto chunked = window_client()->Post(
      "/api/call",
      [&](size_t offset, httplib::DataSink& sink) {
        // httplib calls this again with the offset reached so far. Four pieces of 256 bytes make
        // exactly 1024, so the fifth is the first to pass the limit.
        if (offset < big.size()) return sink.write(big.data() + offset, std::min<size_t>(256, big.size() - offset));
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(chunked->body, R"({"error":"request body over 1024 bytes"})");
}

TEST(HttpCalls, RunConcurrently) {
  // A call that waits for a later one would never return if calls were served one by one.
  Dispatcher dispatcher;
  // The bound methods capture these locals by reference. They are declared before the bridge, so
  // they are destroyed after it.
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  bind_method(dispatcher, "Wait", [&]() -> Status {
    std::unique_lock lock(mutex);
    // The predicate makes the order of arrival irrelevant: if Release ran first, open is already
    // true and Wait returns at once. The 60 seconds stay below the client's 90, so a stuck call is
    // reported as "never released" and not as a client timeout.
    if (!released.wait_for(lock, 60s, [&] { return open; })) return fail("never released");
    return {};
  });
  bind_method(dispatcher, "Release", [&] {
    std::lock_guard lock(mutex);
    open = true;
    released.notify_all();
  });
  EventHub hub;
  HttpBridge bridge(dispatcher, hub);
  ASSERT_TRUE(bridge.start());
  const std::string cookie =
      "quenlo_session_" + std::to_string(bridge.port()) + "=" + bridge.url().substr(bridge.url().find("?token=") + 7);

  auto post = [&](const std::string& method) {
    httplib::Client client("127.0.0.1", bridge.port());
    client.set_read_timeout(90, 0);
    auto response = client.Post("/api/call", {{"Cookie", cookie}},
                                R"({"method":")" + method + R"("})", "application/json");
    return response ? response->body : "no response";
  };
  std::string waited;
  std::thread waiter([&] { waited = post("Wait"); });
  EXPECT_EQ(post("Release"), R"({"result":null})");
  waiter.join();
  EXPECT_EQ(waited, R"({"result":null})");
}

TEST_F(HttpRoutes, ServesThePageAndItsRoutes) {
  auto window = window_client();
  for (const std::string path : {"/", "/settings", "/knowledge"}) {
    auto response = window->Get(path.c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << path;
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(response->body.find("<title>Quenlo</title>"), std::string::npos);
  }
  // Only page routes fall back to the HTML: an absent file is a 404, and so is a GET on /api/call,
  // which takes POST.
  for (const std::string path : {"/missing.js", "/api/call", "/api/other"}) {
    auto response = window->Get(path.c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404) << path;
  }
}

TEST_F(HttpRoutes, ServesLocalImagesByTheirEncodedPathWithoutScripts) {
  quenlo::testing::TempDir dir;
  // The name holds a literal %41. Decoding the request path twice would turn it into "my
  // picA.svg", which does not exist.
  quenlo::testing::write_file(dir / "my pic%41.svg", "<svg><script>alert(1)</script></svg>");
  // The check receives the real path, so the folder is resolved too; otherwise a temporary folder
  // behind a symlink would never match.
  const auto shownFolder = std::filesystem::canonical(dir.path());
  shows = [&](const std::filesystem::path& real) { return real.parent_path() == shownFolder; };
  auto encoded = [](const std::string& path) {
    return "/local-file/" + httplib::detail::encode_query_param(path);
  };
  auto window = window_client();

  auto svg = window->Get(encoded((dir / "my pic%41.svg").string()).c_str());
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->status, 200);
  EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg->body, "<svg><script>alert(1)</script></svg>");
  // The SVG is served with its script unchanged, so this header is what keeps the script from
  // running.
  EXPECT_NE(svg->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_EQ(svg->get_header_value("X-Content-Type-Options"), "nosniff");

  // Paths that start with ".." get 403 and those with a NUL get 400, while a missing file in the
  // shown folder gets 404.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {encoded("../" + (dir / "my pic%41.svg").string()), 403},
           {"/local-file/%2E%2E%2Fetc%2Fpasswd", 403},
           // A NUL ended the path at the system's open(), after the extension was checked.
           {"/local-file//etc/passwd%00.png", 400},
           {encoded("/etc/passwd") + "%00.png", 400},
           {encoded((dir / "missing.png").string()), 404},
       }) {
    auto response = window->Get(path.c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, status) << path;
  }
}

// Reads an event stream on a thread of its own until it ends.
class StreamReader {
 public:
  StreamReader(std::unique_ptr<httplib::Client> client) : client_(std::move(client)) {
    // The thread starts in the constructor body, when all members exist. Started in the
    // initializer list, it could use mutex_ and changed_ before they are constructed, since they
    // are declared after thread_.
    thread_ = std::thread([this] {
      auto response = client_->Get("/api/events", [this](const char* data, size_t length) {
        std::lock_guard lock(mutex_);
        text_.append(data, length);
        changed_.notify_all();
        return true;
      });
      std::lock_guard lock(mutex_);
      // -1 stands for a request that failed or broke off, which keeps it apart from any HTTP
      // status.
      status_ = response ? response->status : -1;
      ended_ = true;
      changed_.notify_all();
    });
  }
  // Joining blocks until the stream ends, so the bridge must be stopped before a reader goes out
  // of scope.
  ~StreamReader() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the text read so far holds `expected` (or the stream ends); the text.
  std::string wait_for(const std::string& expected) {
    std::unique_lock lock(mutex_);
    // Checking ended_ as well lets a stream that closes early return at once. The text may then
    // lack what was expected, so callers compare it themselves.
    changed_.wait_for(lock, 60s, [&] { return ended_ || text_.find(expected) != std::string::npos; });
    return text_;
  }
  // Waits for the end of the stream; its status.
  int join() {
    // Call this once, as a second join on the same thread throws. After it the reading thread is
    // gone, so status_ needs no lock.
    thread_.join();
    return status_;
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
  // Guards text_, status_ and ended_, which the reading thread writes while the test waits.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int status_ = 0;
  bool ended_ = false;
};

TEST_F(HttpRoutes, EventsArriveInOrderAndStopEndsTheStream) {
  auto client = window_client();
  // Browsers ask for compressed answers; events must still arrive one by one.
  client->set_default_headers({{"Cookie", cookieName() + "=" + secret_},
                               {"Accept-Encoding", "gzip, deflate, br"}});
  // Nothing is emitted until the hub counts a subscriber, because the comparison below expects the
  // text to begin with the first event.
  StreamReader reader(std::move(client));
  while (hub_.subscriber_count() == 0) std::this_thread::sleep_for(1ms);

  hub_.emit("server:status", {{"running", true}});
  // The line break in the content must travel as an escaped \n: a raw one would end the data line
  // of the event.
  hub_.emit("chat:stream", {{"type", "token"}, {"content", "a\nb"}, {"conversation_id", "c1"}});
  hub_.emit("server:log", "line");
  const std::string expected =
      "event: server:status\ndata: {\"running\":true}\n\n"
      "event: chat:stream\ndata: {\"type\":\"token\",\"content\":\"a\\nb\",\"conversation_id\":\"c1\"}\n\n"
      "event: server:log\ndata: \"line\"\n\n";
  // wait_for gives everything read so far, so equality also rules out anything before or between
  // the events.
  EXPECT_EQ(reader.wait_for(expected), expected);

  // Stop comes before join, which would otherwise wait for a stream that stays open. A 200 instead
  // of -1 shows that the stream was ended properly and not cut off.
  bridge_->stop();
  EXPECT_EQ(reader.join(), 200);
}

TEST_F(HttpRoutes, IdleStreamsGetAHeartbeat) {
  bridge_->stop();
  start({.heartbeat_interval = 10ms});
  StreamReader reader(window_client());
  // With no event emitted, a ping must be the very first text. More pings may have arrived by
  // then, hence starts_with and not equality.
  EXPECT_TRUE(reader.wait_for(": ping\n\n").starts_with(": ping\n\n"));
  bridge_->stop();
  reader.join();
}

}  // namespace
}  // namespace quenlo::bridge
