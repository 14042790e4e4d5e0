// The validation rules of the record, checked in a fixed order; the first broken rule is the
// error. The wording (partly Chinese) is what the settings page and the log show.
#include <string_view>

#include "config/config.h"
#include "common/quote_text.h"

namespace quenlo::config {
namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

Status check_numbers(const Config& c) {
  if (c.port < 1 || c.port > 65535) return failf("invalid port: {} (must be 1-65535)", c.port);
  if (c.context_size < 1 || c.context_size > 131072) {
    return failf("invalid context_size: {} (must be 1-131072)", c.context_size);
  }
  if (c.temperature < 0 || c.temperature > 2) {
    return failf("invalid temperature: {:.2f} (must be 0-2)", c.temperature);
  }
  if (c.top_p < 0 || c.top_p > 1) return failf("invalid top_p: {:.2f} (must be 0-1)", c.top_p);
  if (c.top_k < 0) return failf("invalid top_k: {} (必须 >= 0)", c.top_k);
  if (c.min_p < 0 || c.min_p > 1) return failf("invalid min_p: {:.2f} (必须为 0-1)", c.min_p);
  if (c.repeat_penalty < 0) {
    return failf("invalid repeat_penalty: {:.2f} (must be >= 0)", c.repeat_penalty);
  }
  if (c.chat_background_opacity < 0 || c.chat_background_opacity > 1) {
    return failf("invalid chat_background_opacity: {:.2f} (must be 0-1)",
                 c.chat_background_opacity);
  }
  if (c.dry_multiplier < 0) {
    return failf("invalid dry_multiplier: {:.2f} (必须 >= 0)", c.dry_multiplier);
  }
  if (c.dry_base < 0) return failf("invalid dry_base: {:.2f} (必须 >= 0)", c.dry_base);
  if (c.dry_allowed_length < 0) {
    return failf("invalid dry_allowed_length: {} (必须 >= 0)", c.dry_allowed_length);
  }
  return {};
}

Status check_knowledge_base(const Config& c) {
  if (c.rag_top_k <= 0) return failf("invalid rag_top_k: {} (必须 > 0)", c.rag_top_k);
  if (c.rag_min_score < 0 || c.rag_min_score > 1) {
    return failf("invalid rag_min_score: {:.2f} (必须为 0-1)", c.rag_min_score);
  }
  // A size or overlap of 0 means "not set", so only two positive values are compared.
  if (c.rag_chunk_size > 0 && c.rag_chunk_overlap > 0 && c.rag_chunk_overlap >= c.rag_chunk_size) {
    return failf("invalid rag_chunk_overlap: {} (必须小于 rag_chunk_size: {})",
                 c.rag_chunk_overlap, c.rag_chunk_size);
  }
  return {};
}

Status check_modes(const Config& c) {
  if (!one_of(c.search_mode, {"off", "auto", "on"})) {
    return failf("invalid search_mode: {} (必须是 off / auto / on)", quoteText(c.search_mode));
  }
  if (!c.system_prompt_mode.empty() && !one_of(c.system_prompt_mode, {"append", "replace"})) {
    return failf("invalid system_prompt_mode: {} (必须是 append / replace)",
                 quoteText(c.system_prompt_mode));
  }
  return {};
}

}  // namespace

Status Validate(const Config& config) {
  if (Status status = check_numbers(config); !status) return status;
  if (Status status = check_knowledge_base(config); !status) return status;
  return check_modes(config);
}

}  // namespace quenlo::config
