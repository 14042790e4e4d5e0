/*
 * Converts between points in time and text, and prints durations. The formatters split a time into
 * local calendar fields and nanoseconds, then join them with the separator, fraction and zone that
 * the format needs. Parsing goes the other way in two stages: a scanner reads the fields and
 * checks the layout, then parse_db_time checks the ranges and computes the time. Without a zone in
 * the text, the process's local time zone decides.
 */
#include "common/time_text.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace quenlo {
namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts to_local(SystemTime time) {
  auto since_epoch = time.time_since_epoch();
  // Rounds down, not towards zero, so the nanoseconds are never negative: half a second before
  // 1970 gives second -1 and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  LocalParts parts;
  parts.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  std::time_t t = secs.count();
  localtime_r(&t, &parts.tm);
  return parts;
}

// RFC 3339 writes a zero offset as "Z"; the database form always writes the numbers.
std::string offset_text(const std::tm& tm, bool zulu_for_utc) {
  long offset = tm.tm_gmtoff;
  if (offset == 0 && zulu_for_utc) return "Z";
  // The sign is taken first and the division done on the positive value: -12600 gives "-", 3 and
  // 30, so -03:30.
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string fraction_text(long nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros that carry the value: 5000000 ns becomes
  // 005000000 and, trimmed, ".005".
  std::string digits = fmt::format("{:09}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// The separator also picks the zone style: with 'T' a zero offset is written "Z", with a space
// "+00:00".
std::string format_local(SystemTime time, char separator, bool with_fraction) {
  LocalParts p = to_local(time);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, separator, p.tm.tm_hour, p.tm.tm_min,
                     p.tm.tm_sec, with_fraction ? fraction_text(p.nanos) : "",
                     offset_text(p.tm, separator == 'T'));
}

}  // namespace

std::string format_rfc3339(SystemTime time) { return format_local(time, 'T', false); }
std::string format_rfc3339_nano(SystemTime time) { return format_local(time, 'T', true); }
std::string format_db_time(SystemTime time) { return format_local(time, ' ', true); }

// Below one second a single unit is used, with decimals: 1500 ns is 1.5µs. From one second on,
// hours, minutes and seconds are combined, and larger units bring the smaller ones along even when
// zero.
std::string format_duration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t n = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  // `digits` is the number of zeros in the unit's divisor. 1050 ns gives whole 1 and fraction 50,
  // padded to "050" and trimmed to "1.05". The trimming loop stops because the fraction is not
  // zero.
  auto trimmed = [](uint64_t whole, uint64_t fraction, int digits) {
    std::string text = std::to_string(whole);
    if (fraction == 0) return text;
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (frac.back() == '0') frac.pop_back();
    return text + "." + frac;
  };
  if (n < 1000) return sign + std::to_string(n) + "ns";
  if (n < 1000000) return sign + trimmed(n / 1000, n % 1000, 3) + "µs";
  if (n < 1000000000) return sign + trimmed(n / 1000000, n % 1000000, 6) + "ms";
  uint64_t seconds = n / 1000000000;
  std::string text = trimmed(seconds % 60, n % 1000000000, 9) + "s";
  uint64_t minutes = seconds / 60;
  // Built from the right: 3600 s starts as "0s", becomes "0m0s" and then "1h0m0s".
  if (minutes > 0) {
    text = std::to_string(minutes % 60) + "m" + text;
    if (minutes >= 60) text = std::to_string(minutes / 60) + "h" + text;
  }
  return sign + text;
}

std::string format_local_date(SystemTime time) {
  LocalParts p = to_local(time);
  return fmt::format("{:04}-{:02}-{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

namespace {

// Reads a time text front to back; the database reads two per row, so no regular expression.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits as a number.
  bool digits(size_t count, int& out) {
    // The cursor never passes the end, so the subtraction cannot wrap. On failure neither the
    // cursor nor `out` changes.
    if (text_.size() - at_ < count) return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text_[at_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    out = value;
    return true;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // The digit at the cursor, taken.
  bool takeDigit(char& out) {
    if (!digitAt(0)) return false;
    out = text_[at_++];
    return true;
  }
  bool digitAt(size_t offset) const {
    return at_ + offset < text_.size() && text_[at_ + offset] >= '0' && text_[at_ + offset] <= '9';
  }
  // Gives '\0' at the end, which matches no sign or point the callers look for.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void skipSpace() {
    while (at_ < text_.size() && std::string_view(" \t\n\f\r").find(text_[at_]) != std::string_view::npos) ++at_;
  }
  bool done() const { return at_ == text_.size(); }
  size_t at() const { return at_; }
  void rewind(size_t to) { at_ = to; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

struct TimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  // Left empty unless the text names a zone, which keeps local time apart from an explicit offset
  // of zero.
  std::optional<long> offset;  // seconds east of UTC; none for local time
};

// "[ T]HH:MM[:SS[.fraction]]", all or nothing.
bool scanClock(TimeScanner& in, TimeFields& out) {
  const size_t start = in.at();
  if (!(in.take(' ') || in.take('T')) || !in.digits(2, out.hour) || !in.take(':') || !in.digits(2, out.minute)) {
    // Going back to the separator leaves a broken clock unread, so the final done() check rejects
    // it. In "2025-03-01 +08:00" the space is skipped and the zone is read, giving midnight there.
    in.rewind(start);
    out.hour = out.minute = 0;
    return true;  // the date alone
  }
  const size_t beforeSeconds = in.at();
  if (!in.take(':') || !in.digits(2, out.second)) {
    in.rewind(beforeSeconds);
    out.second = 0;
    return true;
  }
  // A point without a digit stays unread and makes the whole text fail later.
  if (in.peek() != '.' || !in.digitAt(1)) return true;
  in.take('.');
  std::string fraction;
  for (char digit = 0; fraction.size() < 9 && in.takeDigit(digit);) fraction.push_back(digit);
  if (in.digitAt(0)) return false;  // more than nine digits
  // Filling up on the right turns the digits into nanoseconds: "5" becomes 500000000 and "05"
  // becomes 050000000.
  fraction.resize(9, '0');
  out.nanos = std::stol(fraction);
  return true;
}

// "Z" or "+HH:MM", "-HHMM".
bool scanZone(TimeScanner& in, TimeFields& out) {
  if (in.take('Z')) {
    out.offset = 0;
    return true;
  }
  const char sign = in.peek();
  if (sign != '+' && sign != '-') return true;  // local time
  in.take(sign);
  int hours = 0, minutes = 0;
  if (!in.digits(2, hours)) return false;
  // The colon is optional, so the result is ignored.
  in.take(':');
  if (!in.digits(2, minutes)) return false;
  // The sign covers hours and minutes together: -0330 is -(10800 + 1800) = -12600 seconds.
  out.offset = (sign == '-' ? -1L : 1L) * (hours * 3600L + minutes * 60L);
  return true;
}

std::optional<TimeFields> scanDbTime(std::string_view text) {
  TimeScanner in(text);
  TimeFields fields;
  if (!in.digits(4, fields.year) || !in.take('-') || !in.digits(2, fields.month) || !in.take('-') ||
      !in.digits(2, fields.day) || !scanClock(in, fields)) {
    return std::nullopt;
  }
  // Allows space between clock and zone, as well as after the text when no zone follows.
  in.skipSpace();
  if (!scanZone(in, fields) || !in.done()) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<SystemTime> parse_db_time(std::string_view text) {
  auto fields = scanDbTime(text);
  // The scanner only guarantees digits, so the ranges are checked here. Second 60, a leap second,
  // is accepted and counts as the first second of the next minute.
  if (!fields || fields->month < 1 || fields->month > 12 || fields->day < 1 || fields->day > 31 ||
      fields->hour > 23 || fields->minute > 59 || fields->second > 60) {
    return std::nullopt;
  }
  std::chrono::seconds seconds;
  if (!fields->offset) {
    std::tm tm{};
    tm.tm_year = fields->year - 1900;
    tm.tm_mon = fields->month - 1;
    tm.tm_mday = fields->day;
    tm.tm_hour = fields->hour;
    tm.tm_min = fields->minute;
    tm.tm_sec = fields->second;
    // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
    // claim standard time.
    tm.tm_isdst = -1;
    seconds = std::chrono::seconds(std::mktime(&tm));
  } else {
    // A day past the month's end counts on into the next month, as timegm does.
    using namespace std::chrono;
    // Starting from the first of the month keeps the date valid: 2025-02-30 is February 1 plus 29
    // days, March 2.
    const sys_days date = sys_days(year(fields->year) / month(static_cast<unsigned>(fields->month)) / 1) +
                          days(fields->day - 1);
    // The offset is east of UTC and therefore subtracted: 14:05:09+08:00 is 06:05:09 UTC.
    seconds = date.time_since_epoch() + hours(fields->hour) + minutes(fields->minute) +
              std::chrono::seconds(fields->second) - std::chrono::seconds(*fields->offset);
  }
  // The fraction is added last, in nanoseconds, then cut to the resolution of the system clock.
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds + std::chrono::nanoseconds(fields->nanos)));
}

}  // namespace quenlo
