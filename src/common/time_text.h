// Time as text: RFC 3339 towards the page and the log, and the database's local-time form
// "2025-03-01 14:05:09.5+08:00" (fraction trimmed, offset always present).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

using SystemTime = std::chrono::system_clock::time_point;

// Local time with seconds and zone offset, e.g. 2025-03-01T14:05:09+08:00.
std::string format_rfc3339(SystemTime time);
// Local time with the fraction kept (trailing zeros dropped), e.g. 2025-03-01T14:05:09.5+08:00.
std::string format_rfc3339_nano(SystemTime time);

// The database form of a time: local clock, space separator, trimmed fraction, offset.
std::string format_db_time(SystemTime time);
// Reads the database form back. Also takes a T separator, no fraction, no offset (local time),
// no seconds, a "Z" zone, or the date alone.
std::optional<SystemTime> parse_db_time(std::string_view text);

// A duration the way logs and messages of this ecosystem print it: 5m0s, 30s, 1h0m0s, 1.5s,
// 300ms.
std::string format_duration(std::chrono::nanoseconds duration);

// Local calendar date as YYYY-MM-DD.
std::string format_local_date(SystemTime time);

}  // namespace quenlo
