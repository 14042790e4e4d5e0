// Who may use the bridge: only the window holding the session, through the server's own
// address. Every route is checked, since one open route is enough for another page or
// program on this machine.
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "support/log_capture.h"

namespace quenlo::bridge {
namespace {

// method is compared with "GET" in status_of; any other value is sent as a POST.
struct Route {
  std::string method;
  std::string path;
};

// The refusal tests loop over this list, so a route added to the server is covered once it has an
// entry here. The escaped slashes make the local-file entry name the absolute path /tmp/pic.png;
// refusals are expected whether or not that file exists.
const std::vector<Route> kRoutes = {
    {"GET", "/"},
    {"GET", "/settings"},
    {"GET", "/index.html"},
    {"GET", "/local-file/%2Ftmp%2Fpic.png"},
    {"GET", "/api/events"},
    {"POST", "/api/call"},
};

// Without a response the result is -1, which equals no HTTP status, so a dropped connection cannot
// pass for an expected 401 or 403.
int status_of(httplib::Client& client, const Route& route, const httplib::Headers& headers = {}) {
  auto response = route.method == "GET"
                      ? client.Get(route.path.c_str(), headers)
                      : client.Post(route.path.c_str(), headers, R"({"method":"Ping"})",
                                    "application/json");
  return response ? response->status : -1;
}

class HttpSecurity : public BridgeFixture {
 protected:
  void SetUp() override {
    // Gives POST /api/call a method that succeeds, which the 200 expected for the bridge's own
    // origins depends on.
    bind_method(dispatcher_, "Ping", [] { return "pong"; });
    start();
  }
};

TEST_F(HttpSecurity, EveryRouteNeedsTheSessionCookie) {
  auto stranger = stranger_client();
  // Besides no cookie at all, these try a wrong value of the right length, the secret short of its
  // first character, and the right secret under wrong cookie names. Name and value must both match
  // in full.
  const std::vector<httplib::Headers> without_session = {
      {},
      {{"Cookie", cookieName() + "=" + std::string(secret_.size(), '0')}},
      {{"Cookie", cookieName() + "=" + secret_.substr(1)}},
      // The cookie of another port's copy of the program is not this one's.
      {{"Cookie", "quenlo_session_" + std::to_string(port_ + 1) + "=" + secret_}},
      {{"Cookie", "quenlo_session=" + secret_}},
      {{"Cookie", "other=" + secret_}},
  };
  for (const auto& route : kRoutes) {
    for (const auto& headers : without_session) {
      // The check for empty comes first because begin() of an empty header map must not be
      // dereferenced.
      SCOPED_TRACE(route.method + " " + route.path + " " +
                   (headers.empty() ? "" : headers.begin()->second));
      EXPECT_EQ(status_of(*stranger, route, headers), 401);
    }
  }
}

TEST_F(HttpSecurity, TheTokenIsTradedForASessionCookie) {
  auto stranger = stranger_client();
  auto opened = stranger->Get(("/?token=" + secret_).c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  // The redirect leads to the bare "/", so the address the browser ends up on no longer carries
  // the token.
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  EXPECT_EQ(opened->get_header_value("Set-Cookie"),
            cookieName() + "=" + secret_ + "; HttpOnly; SameSite=Strict; Path=/");

  // With that cookie the page and the API open.
  const std::string set_cookie = opened->get_header_value("Set-Cookie");
  // A client sends back the name=value pair without the attributes, hence the cut at the first
  // semicolon.
  httplib::Headers cookie = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
  for (const auto& route : kRoutes) {
    if (route.path == "/api/events") continue;  // a stream: checked in the event tests
    SCOPED_TRACE(route.path);
    // Just the session check matters here: a route may still answer with an error of its own, for
    // instance for a picture that does not exist.
    EXPECT_NE(status_of(*stranger, route, cookie), 401);
  }

  // Empty, one character short, one too long, and the right length with wrong content: a
  // comparison that stopped at the shorter string would let the second or third through.
  for (const std::string& token : {std::string(), secret_.substr(0, 63), secret_ + "0",
                                   std::string(64, 'a')}) {
    auto refused = stranger->Get(("/?token=" + token).c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << token;
    EXPECT_FALSE(refused->has_header("Set-Cookie"));
  }
}

TEST_F(HttpSecurity, AForeignHostIsRefusedEvenWithTheSession) {
  auto window = window_client();
  const std::string port = std::to_string(port_);
  const std::vector<std::string> foreign_hosts = {
      "evil.example:" + port, "127.0.0.1", "127.0.0.1:" + std::to_string(port_ + 1),
      "localhost.evil.example:" + port, "0.0.0.0:" + port};
  for (const auto& host : foreign_hosts) {
    for (const auto& route : kRoutes) {
      SCOPED_TRACE(host + " " + route.path);
      EXPECT_EQ(status_of(*window, route, {{"Host", host}}), 403);
    }
    // Nor can a rebound name trade the token for a cookie.
    auto token = window->Get(("/?token=" + secret_).c_str(), {{"Host", host}});
    ASSERT_TRUE(token);
    EXPECT_EQ(token->status, 403);
  }
  // The counterpart: the same client gets in under a local name, so the refusals above come from
  // the Host header.
  EXPECT_EQ(status_of(*window, {"GET", "/"}, {{"Host", "localhost:" + port}}), 200);
}

TEST_F(HttpSecurity, AForeignOriginIsRefused) {
  auto window = window_client();
  const std::string port = std::to_string(port_);
  // "null" is what browsers send for pages without an origin of their own, such as sandboxed
  // frames. The others differ from the bridge's origin in host, scheme, or text after the port, so
  // the whole string has to be compared.
  const std::vector<std::string> foreign_origins = {
      "http://evil.example", "null", "https://127.0.0.1:" + port,
      "http://127.0.0.1:" + port + ".evil.example"};
  for (const auto& origin : foreign_origins) {
    for (const auto& route : kRoutes) {
      SCOPED_TRACE(origin + " " + route.path);
      EXPECT_EQ(status_of(*window, route, {{"Origin", origin}}), 403);
    }
  }
  for (const auto& origin : std::vector<std::string>{"http://127.0.0.1:" + port,
                                                     "http://localhost:" + port}) {
    EXPECT_EQ(status_of(*window, {"POST", "/api/call"}, {{"Origin", origin}}), 200) << origin;
  }
}

TEST_F(HttpSecurity, TheSecretIsRandomPerRunAndNeverLogged) {
  EXPECT_EQ(secret_.size(), 64u);
  EXPECT_EQ(secret_.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Capturing begins before the second bridge starts, so its start-up lines are searched too.
  quenlo::testing::LogCapture logs;
  HttpBridge other(dispatcher_, hub_);
  ASSERT_TRUE(other.start());
  // 7 is the length of "?token="; the rest of the address is the secret.
  const std::string other_secret = other.url().substr(other.url().find("?token=") + 7);
  EXPECT_NE(other_secret, secret_);

  auto stranger = stranger_client();
  // One request for each outcome that might write the token to a log: accepted, wrong, and refused
  // for its host. An ordinary API call follows.
  stranger->Get(("/?token=" + secret_).c_str());
  stranger->Get(("/?token=" + secret_.substr(1)).c_str());
  stranger->Get(("/?token=" + secret_).c_str(), {{"Host", "evil.example"}});
  window_client()->Post("/api/call", R"({"method":"Ping"})", "application/json");
  other.stop();
  // With no entries the loop below would pass without having checked anything.
  ASSERT_FALSE(logs.entries().empty());
  for (const auto& entry : logs.entries()) {
    // The formatted line is searched, not the message alone, so a secret in another field written
    // to the line is found as well.
    const std::string line = log::format_json_line(entry);
    EXPECT_EQ(line.find(secret_), std::string::npos) << line;
    EXPECT_EQ(line.find(other_secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quenlo::bridge
