#include "pdfutil/pdf_text.h"

#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "common/log.h"
#include "pdfutil/text_lines.h"

namespace quenlo::pdfutil {
namespace {

// Poppler reports every oddity of a damaged file on standard error; those belong in the
// debug log with the rest of the program's output.
void route_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { log::debug("[pdf] " + message); }, nullptr);
  });
}

// Text in content order, as the page's drawing commands give it: no columns padded with blanks.
std::string page_text(const poppler::document& document, int index) {
  std::unique_ptr<poppler::page> page(document.create_page(index));
  if (!page) return "";
  const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
  return std::string(trim_space(std::string_view(utf8.data(), utf8.size())));
}

}  // namespace

Result<std::string> ExtractTextWithLib(std::string_view data) {
  route_library_messages();
  if (data.size() > static_cast<size_t>(INT_MAX)) return fail("pdf reader: file too large");
  std::string text;
  try {
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
    if (!document || document->is_locked()) return fail("pdf reader: cannot open document");
    for (int index = 0; index < document->pages(); ++index) {
      std::string page = page_text(*document, index);
      if (page.empty()) continue;
      if (!text.empty()) text += '\n';
      text += page;
    }
  } catch (const std::exception& e) {
    return failf("pdf reader: {}", e.what());
  }
  if (text.empty()) return fail("no text extracted from PDF");
  return text;
}

std::string ExtractTextWithFallback(std::string_view data, std::string_view fallback) {
  if (!data.starts_with("%PDF")) return "";
  if (auto text = ExtractTextWithLib(data); text && !text->empty()) return std::move(*text);
  if (std::string text = ExtractWithPatternScan(data); !text.empty()) return text;
  return std::string(fallback);
}

}  // namespace quenlo::pdfutil
