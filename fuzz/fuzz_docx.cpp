// Text extraction from uploaded Word documents: arbitrary bytes taken as a .docx archive.
// Extraction may fail, but must not crash or inflate without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rag/docx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quenlo::rag::ParseDOCX(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
