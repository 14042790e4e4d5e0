/*
 * Cuts an address down step by step: fragment, query, scheme, then authority and path. The
 * fragment, userinfo, host, port and path are each checked by their own rules, and one bad part
 * rejects the whole link, even if that part would not appear in the result. The query is dropped
 * unchecked.
 */
#include "search/link_address.h"

#include <algorithm>

namespace quenlo::search {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII characters a host may hold besides %-escapes; bytes from 0x80 up are allowed too.
bool allowedInHost(char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool allowedInUserinfo(char c) {
  return isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Percent-decodes `text`; nothing when an escape is malformed. In a host only "%25" may escape
// an ASCII byte, and every other ASCII byte must be one a host may hold.
std::optional<std::string> unescape(std::string_view text, bool host) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: in "a%4" i is 1 and i + 2 equals the size 3, so the escape is
      // cut short.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // A high digit below 8 means an ASCII byte: in a host "%41" is refused, while "%E4" gives
      // the byte 0xE4.
      if (host && high < 8 && text.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !allowedInHost(c)) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port is checked but stays in the result: "example.com:8080" comes back whole. After a '['
// the port is looked for behind the last ']', since the colons inside the brackets belong to the
// address.
std::optional<std::string> parseHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!validOptionalPort(port)) return std::nullopt;
  return unescape(host, true);
}

}  // namespace

std::optional<std::string> pathOrHost(std::string_view link) {
  if (std::any_of(link.begin(), link.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return std::nullopt;
  }
  std::string_view rest = link;
  // The fragment goes first because it may itself hold '?', '/' or "://", which would mislead the
  // searches below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), false)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  rest = rest.substr(0, rest.find('?'));
  size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(scheme_end + 3);

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last '@' ends the userinfo, which may hold others: "a@b@host" splits into "a@b" and
  // "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!std::all_of(userinfo.begin(), userinfo.end(), allowedInUserinfo)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  auto host = parseHost(authority);
  auto decoded_path = unescape(path, false);
  if (!host || !decoded_path) return std::nullopt;
  return decoded_path->empty() ? *host : *decoded_path;
}

}  // namespace quenlo::search
