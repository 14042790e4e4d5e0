#include "common/time_text.h"

#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

namespace quenlo {
namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts to_local(SystemTime time) {
  auto since_epoch = time.time_since_epoch();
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
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string fraction_text(long nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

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

std::string format_duration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t n = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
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

std::optional<SystemTime> parse_db_time(std::string_view text) {
  static const RE2 pattern(
      R"((\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?)"
      R"(\s*(Z|[+-]\d{2}:?\d{2})?)");
  int year = 0, month = 0, day = 0;
  std::string hour, minute, second, fraction, zone;
  if (!RE2::FullMatch(text, pattern, &year, &month, &day, &hour, &minute, &second, &fraction,
                      &zone)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour.empty() ? 0 : std::stoi(hour);
  tm.tm_min = minute.empty() ? 0 : std::stoi(minute);
  tm.tm_sec = second.empty() ? 0 : std::stoi(second);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }

  std::time_t seconds;
  if (zone.empty()) {
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  } else {
    long offset = 0;
    if (zone != "Z") {
      std::string digits;
      for (char c : zone.substr(1)) {
        if (c != ':') digits.push_back(c);
      }
      offset = std::stol(digits.substr(0, 2)) * 3600 + std::stol(digits.substr(2, 2)) * 60;
      if (zone[0] == '-') offset = -offset;
    }
    seconds = timegm(&tm) - offset;
  }

  long nanos = 0;
  if (!fraction.empty()) {
    fraction.resize(9, '0');
    nanos = std::stol(fraction);
  }
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace quenlo
