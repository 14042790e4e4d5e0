// Collection names and the collection summary's JSON form.
#include "rag/collection.h"

#include <utf8proc.h>

namespace quenlo::rag {
namespace {

// White space as Unicode defines it: the ASCII blanks, NEL and the space separators (so a
// full-width space typed with a Chinese input method counts too).
bool IsSpace(utf8proc_int32_t cp) {
  if (cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85) return true;
  return cp > 0x7F && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

// `name` without the white space at both ends.
std::string_view TrimSpace(std::string_view name) {
  size_t begin = name.size(), end = 0;
  for (size_t at = 0; at < name.size();) {
    utf8proc_int32_t cp = -1;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + at),
                                   static_cast<utf8proc_ssize_t>(name.size() - at), &cp);
    size_t step = length > 0 ? static_cast<size_t>(length) : 1;
    if (!IsSpace(cp)) {
      begin = std::min(begin, at);
      end = at + step;
    }
    at += step;
  }
  return begin < end ? name.substr(begin, end - begin) : std::string_view();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const CollectionInfo& info) {
  out = {{"name", info.Name}, {"dim", info.Dim}, {"vector_count", info.VectorCount}};
}

void to_json(nlohmann::json& out, const CollectionInfo& info) {
  out = {{"name", info.Name}, {"dim", info.Dim}, {"vector_count", info.VectorCount}};
}

Result<std::string> CheckCollectionName(std::string_view name) {
  name = TrimSpace(name);
  if (name.empty()) return fail(kEmptyCollectionName);
  if (name.find_first_of(":/\\") != std::string_view::npos) return fail(kInvalidCollectionName);
  return std::string(name);
}

}  // namespace quenlo::rag
