// Text extraction from uploaded and attached PDFs: the library first, then the pattern scan
// of the raw bytes. Malformed input must end in an error or empty text, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pdfutil/pdf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)quenlo::pdfutil::ExtractTextWithFallback(bytes, "fallback");
  (void)quenlo::pdfutil::ExtractWithPatternScan(bytes);
  return 0;
}
