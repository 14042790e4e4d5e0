/*
 * Makes the session secret and checks a request's Host, Origin, token and cookie against values
 * fixed when the guard is built. The constructor derives the cookie's name and the two accepted
 * host strings from the port, so the port must be known first. The origin check builds on the host
 * check, and the token and cookie checks share one comparison of secrets. A default-built guard
 * has an empty secret and matches no token or cookie.
 */
#include "bridge/access_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include <fmt/format.h>

namespace quenlo::bridge {
namespace {

// Constant time for equal lengths, so the secret cannot be guessed byte by byte from timing.
bool same_secret(std::string_view given, const std::string& secret) {
  // The sizes must agree before CRYPTO_memcmp reads that many bytes from both. Without the empty
  // check, an empty token would equal an empty secret.
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("no random bytes from OpenSSL");
  }
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Zero padding keeps two digits for each byte: 10 becomes "0a", not "a".
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

Result<std::string> generate_secret() {
  auto secret = random_hex(32);
  if (!secret) return wrap(secret.error(), "generate session secret");
  return secret;
}

AccessGuard::AccessGuard(std::string secret, int port)
    : secret_(std::move(secret)),
      cookie_name_(fmt::format("{}{}", kSessionCookiePrefix, port)),
      host_ip_(fmt::format("127.0.0.1:{}", port)),
      host_localhost_(fmt::format("localhost:{}", port)) {}

bool AccessGuard::host_allowed(std::string_view host) const {
  // The port is part of the match: on port 8090, "localhost:8090" passes and plain "localhost"
  // does not.
  return host == host_ip_ || host == host_localhost_;
}

bool AccessGuard::origin_allowed(std::string_view origin) const {
  if (!origin.starts_with("http://")) return false;
  return host_allowed(origin.substr(std::string_view("http://").size()));
}

bool AccessGuard::token_matches(std::string_view token) const { return same_secret(token, secret_); }

bool AccessGuard::session_cookie_present(std::string_view cookie_header) const {
  // "a=1; quenlo_session_8090=...; b=2"
  while (!cookie_header.empty()) {
    auto end = cookie_header.find(';');
    std::string_view pair = trim_spaces(cookie_header.substr(0, end));
    cookie_header = end == std::string_view::npos ? std::string_view() : cookie_header.substr(end + 1);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_spaces(pair.substr(0, equals)) != cookie_name_) continue;
    // A cookie of the right name but a wrong value does not end the search, as a later one may
    // match.
    if (same_secret(trim_spaces(pair.substr(equals + 1)), secret_)) return true;
  }
  return false;
}

std::string AccessGuard::session_cookie() const {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", cookie_name_, secret_);
}

}  // namespace quenlo::bridge
