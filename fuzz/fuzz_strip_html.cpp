// stripHTML on arbitrary markup: the result never has blanks at either end or two in a row, as
// its contract promises for titles and snippets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "search/strip_html.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      quenlo::search::stripHTML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) {
    quenlo::fuzz::propertyBroken("blank at an end of the stripped text");
  }
  if (text.find("  ") != std::string::npos) quenlo::fuzz::propertyBroken("two blanks in a row");
  return 0;
}
