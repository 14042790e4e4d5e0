// Parameter counts: from a size label such as "8x7B", and the best count available for a model.
#include <charconv>
#include <string>

#include <re2/re2.h>

#include "system/gguf.h"

namespace quenlo::system {

namespace {

// "8x7B" (experts × size) or "1.5B"; the unit letter is optional and may be either case.
const RE2& sizeLabelPattern() {
  static const RE2 pattern(
      R"((?i)^(\d+(?:\.\d+)?)x(\d+(?:\.\d+)?)\s*([kmgtq]?)b$|^(\d+(?:\.\d+)?)\s*([kmgtq]?)b$)");
  return pattern;
}

double unitMultiplier(const std::string& unit) {
  switch (unit.empty() ? 'g' : std::tolower(static_cast<unsigned char>(unit[0]))) {
    case 'k': return 1e3;
    case 'm': return 1e6;
    case 't': return 1e12;
    case 'q': return 1e15;
    default: return 1e9;
  }
}

// The pattern only lets through plain decimal numbers; parsed without regard to the locale.
double number(const std::string& text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::int64_t EstimateNParamsFromSizeLabel(std::string_view label) {
  if (label.empty()) return 0;
  std::string experts, size, unit, plainSize, plainUnit;
  if (!RE2::FullMatch(label, sizeLabelPattern(), &experts, &size, &unit, &plainSize, &plainUnit)) {
    return 0;
  }
  double count = experts.empty() ? number(plainSize) * unitMultiplier(plainUnit)
                                 : number(experts) * number(size) * unitMultiplier(unit);
  // A label naming more than an int64 can count names nothing usable.
  if (!(count < 0x1p63)) return 0;
  return static_cast<std::int64_t>(count);
}

double ResolveNParams(const GGUFMetadata* metadata, double known) {
  if (known > 0) return known;
  if (metadata == nullptr) return 0;
  if (metadata->NParams > 0) return static_cast<double>(metadata->NParams);
  return static_cast<double>(EstimateNParamsFromSizeLabel(metadata->SizeLabel));
}

}  // namespace quenlo::system
