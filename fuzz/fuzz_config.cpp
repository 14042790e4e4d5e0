// config.json text as Load reads it: parsed strictly (a string-wrapped object read through the
// string), decoded onto the defaults, migrated and validated. A record that decodes must come
// back unchanged through the text Save writes, or a save followed by a load would alter the
// user's settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "config/config.h"
#include "config/parse_json.h"
#include "fuzz/fuzz_support.h"

namespace {

using quenlo::config::Config;

// The object text of the file: the file itself, or the text inside a string-wrapped file.
std::string objectText(std::string_view file) {
  auto outer = quenlo::config::parseJsonText(file);
  if (outer && outer->is_string()) return outer->get<std::string>();
  return std::string(file);
}

void checkSavedFormSurvives(const Config& config) {
  constexpr int kFileIndent = 2;  // as Save writes it
  const std::string saved = quenlo::json_text::write(quenlo::config::ToJson(config), kFileIndent);
  auto reparsed = quenlo::config::parseJsonText(saved);
  if (!reparsed) quenlo::fuzz::propertyBroken("the saved text of a record does not parse");
  auto reloaded = quenlo::config::FromJson(*reparsed);
  if (!reloaded) quenlo::fuzz::propertyBroken("the saved text of a record does not decode");
  if (!(*reloaded == config)) quenlo::fuzz::propertyBroken("a record changed through save and load");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlo::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  for (const std::string& text : {std::string(file), objectText(file)}) {
    auto object = quenlo::config::parseJsonText(text);
    if (!object) continue;
    auto config = quenlo::config::FromJson(*object);
    if (!config) continue;
    quenlo::config::migrateLegacyThinking(*config, text);
    (void)quenlo::config::Validate(*config);
    checkSavedFormSurvives(*config);
  }
  return 0;
}
