/*
 * Cuts a byte stream into lines and gathers `data` fields until an empty line ends the event. feed
 * keeps the unfinished line in pending_ between pieces; takeLine keeps the unfinished event in the
 * other members.
 */
#include "mcp/sse_reader.h"

#include <fmt/format.h>

#include "mcp/mcp_servers.h"

namespace quenlo::mcp {

Status SseReader::feed(std::string_view piece, const std::function<void(const std::string& data)>& onEvent) {
  pending_.append(piece);
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(pending_.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    takeLine(line, onEvent);
  }
  pending_.erase(0, start);
  // Complete lines are taken out first, so the limit counts what is still held: the open line plus
  // the open event's data.
  if (pending_.size() + data_.size() > maxEventBytes_) {
    return std::unexpected(Error(fmt::format("the server sent an event longer than {} bytes", maxEventBytes_),
                                 &kProtocolError));
  }
  return {};
}

void SseReader::takeLine(std::string_view line, const std::function<void(const std::string& data)>& onEvent) {
  if (line.empty()) {
    // An event without data (a server's first event, which only carries an id to resume
    // from) holds no message.
    if (hasData_ && !data_.empty() && (event_.empty() || event_ == "message")) onEvent(data_);
    data_.clear();
    event_.clear();
    hasData_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment, kept for keeping the connection alive
  const size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // hasData_ rather than data_ decides, so an empty first line counts: `data:` followed by
    // `data: a` gives a newline and then `a`.
    if (hasData_) data_ += '\n';
    data_.append(value);
    hasData_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  }
}

}  // namespace quenlo::mcp
