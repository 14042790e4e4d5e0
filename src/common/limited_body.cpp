/*
 * Collects a stream in steps of up to 64 KiB until it ends or the limit is met.
 */
#include "common/limited_body.h"

namespace quenlo {

Result<std::string> ReadBodyLimited(std::istream& input, size_t limit) {
  LimitedBody body(limit);
  char buffer[64 * 1024];
  while (!body.full()) {
    input.read(buffer, sizeof buffer);
    auto count = input.gcount();
    if (count > 0) body.append(std::string_view(buffer, static_cast<size_t>(count)));
    // Tested before fail(): a short last read sets both flags and is a normal end.
    if (input.eof()) break;
    if (input.fail()) return fail("read body: stream error");
  }
  return std::move(body.text());
}

bool LimitedBody::append(std::string_view piece) {
  // Cannot wrap below zero, since the body never grows past the limit.
  size_t room = limit_ - body_.size();
  body_.append(piece.substr(0, room));
  return piece.size() < room;
}

}  // namespace quenlo
