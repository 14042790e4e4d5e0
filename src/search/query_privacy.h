// Keeping the user's search text out of the logs: entries carry the query's length and a
// hash (enough to tell whether two entries concern the same search), and error texts that
// quote the query, as a result page address or a service's error body may, are masked.
#pragma once

#include <string>
#include <string_view>

#include "common/log.h"

namespace quenlo::search {

// Fields "query_length" (code points) and "query_hash" (16 hex digits, FNV-1a 64).
log::Field queryLengthField(std::string_view query);
log::Field queryHashField(std::string_view query);

// `text` with every occurrence of the query, as typed and in its address-encoded forms,
// replaced by "[query]".
std::string maskQuery(std::string text, std::string_view query);

}  // namespace quenlo::search
