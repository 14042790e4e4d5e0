// Plain text out of PDF files, for knowledge-base documents and for PDF attachments of chat
// messages. The PDF library is asked first; when it finds nothing (a scanned file, a damaged
// one, or text only in object dictionaries) a pattern scan of the raw bytes picks up the
// literal strings that stand outside content streams. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::pdfutil {

// The text of a PDF, never an error: "" for data that do not start with "%PDF"; else the
// library's text, else the pattern scan's, else `fallback`.
std::string ExtractTextWithFallback(std::string_view data, std::string_view fallback);

// Page texts joined by LF (pages trimmed, empty pages left out). Fails with "pdf reader: …"
// when the document cannot be opened and "no text extracted from PDF" when no page has text.
// Malformed input ends in an error, never in a crash.
Result<std::string> ExtractTextWithLib(std::string_view data);

// The literal strings found outside stream bodies, one per line (possibly none).
std::string ExtractWithPatternScan(std::string_view data);

}  // namespace quenlo::pdfutil
