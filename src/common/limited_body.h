// Reading a response body up to a limit. Going past the limit is not an error: the rest is
// left unread, so one huge or endless answer cannot exhaust memory.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo {

inline constexpr size_t kEngineBodyLimit = 50 * 1024 * 1024;  // engine answers
inline constexpr size_t kSearchBodyLimit = 10 * 1024 * 1024;  // web search pages

// Reads until end of data or `limit` bytes, whichever comes first.
Result<std::string> ReadBodyLimited(std::istream& input, size_t limit);

// The same rule for bodies that arrive in pieces: append() keeps at most `limit` bytes and
// reports when the limit is reached so the transfer can stop.
class LimitedBody {
 public:
  explicit LimitedBody(size_t limit) : limit_(limit) {}
  // False once the limit is reached (the piece is cut to fit).
  bool append(std::string_view piece);
  bool full() const { return body_.size() >= limit_; }
  std::string& text() { return body_; }

 private:
  size_t limit_;
  std::string body_;
};

}  // namespace quenlo
