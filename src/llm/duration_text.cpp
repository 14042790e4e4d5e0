/*
 * Prints a nanosecond count as text, using integers throughout so that no digit is lost to
 * rounding. The size of the count picks the unit, and decimal adds the fraction.
 */
#include "llm/duration_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace quenlo::llm {
namespace {

// `value` / 10^digits with the fraction's trailing zeros dropped: (1500, 3) → "1.5".
std::string decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = fmt::format("{}", value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return text;
  // Padding keeps the fraction's leading zeros: (1050, 3) gives "050", then "05", so "1.05".
  std::string fraction_text = fmt::format("{:0{}}", fraction, digits);
  fraction_text.erase(fraction_text.find_last_not_of('0') + 1);
  return text + "." + fraction_text;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  const std::string sign = count < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64, which has no positive
  // counterpart.
  const std::uint64_t ns = count < 0 ? std::uint64_t(0) - std::uint64_t(count) : std::uint64_t(count);
  if (ns == 0) return "0s";
  if (ns < 1'000) return fmt::format("{}{}ns", sign, ns);
  if (ns < 1'000'000) return fmt::format("{}{}µs", sign, decimal(ns, 3));
  if (ns < 1'000'000'000) return fmt::format("{}{}ms", sign, decimal(ns, 6));

  const std::uint64_t whole_seconds = ns / 1'000'000'000;
  // The remainder within the minute keeps its fraction: 3723.5 s gives "1h2m3.5s".
  const std::string seconds = decimal(ns % 60'000'000'000, 9);
  const std::uint64_t minutes = (whole_seconds / 60) % 60;
  const std::uint64_t hours = whole_seconds / 3600;
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

}  // namespace quenlo::llm
