// A running bridge on a loopback port with a small method table, and clients that talk to it
// as the window does (session cookie, own Host) or as a stranger.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "bridge/dispatcher.h"
#include "bridge/event_hub.h"
#include "bridge/http_bridge.h"
#include "bridge/method_binding.h"

namespace quenlo::bridge {

class BridgeFixture : public ::testing::Test {
 protected:
  void start(HttpBridgeOptions options = {}) {
    bridge_ = std::make_unique<HttpBridge>(dispatcher_, hub_, std::move(options));
    auto port = bridge_->start();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
    const std::string url = bridge_->url();
    secret_ = url.substr(url.find("?token=") + 7);
  }

  // The session cookie's name, which names the port.
  std::string cookieName() const { return "quenlo_session_" + std::to_string(port_); }

  // A client of the window: it holds the session cookie.
  std::unique_ptr<httplib::Client> window_client() const {
    auto client = stranger_client();
    client->set_default_headers({{"Cookie", "theme=dark; " + cookieName() + "=" + secret_}});
    return client;
  }
  // A client without the session.
  std::unique_ptr<httplib::Client> stranger_client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(60, 0);
    return client;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  Dispatcher dispatcher_;
  EventHub hub_;
  std::unique_ptr<HttpBridge> bridge_;
  int port_ = 0;
  std::string secret_;
};

}  // namespace quenlo::bridge
