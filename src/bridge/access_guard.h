// Who may use the bridge. The server listens on loopback, but every local program and every
// web page in any browser can reach loopback too. So a request is served only when
//  - its Host is this server's own address (a foreign name means DNS rebinding),
//  - its Origin, when sent, is this server's own origin (a cross-site page calling in),
//  - it carries the per-run secret: once in the first URL (?token=), which trades it for an
//    HttpOnly SameSite=Strict session cookie, and in that cookie afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::bridge {

// The session cookie is named "quenlo_session_<port>": browsers keep cookies per host, not per
// port, so two copies of the program on two ports would otherwise overwrite each other's.
inline constexpr std::string_view kSessionCookiePrefix = "quenlo_session_";

// `byte_count` random bytes as lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t byte_count);
// 32 random bytes as 64 hexadecimal digits.
Result<std::string> generate_secret();

class AccessGuard {
 public:
  AccessGuard() = default;
  AccessGuard(std::string secret, int port);

  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
  // The secret as given in the first URL.
  bool token_matches(std::string_view token) const;
  // Whether a Cookie header holds the session cookie with the secret.
  bool session_cookie_present(std::string_view cookie_header) const;
  // The Set-Cookie value that opens the session.
  std::string session_cookie() const;

  const std::string& secret() const { return secret_; }
  const std::string& cookie_name() const { return cookie_name_; }

 private:
  std::string secret_;
  std::string cookie_name_;
  std::string host_ip_;         // "127.0.0.1:PORT"
  std::string host_localhost_;  // "localhost:PORT"
};

}  // namespace quenlo::bridge
