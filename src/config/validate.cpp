// The validation rules of the record, checked in a fixed order; the first broken rule is the
// error. The wording (partly Chinese) is what the settings page and the log show.
#include <string>
#include <string_view>

#include "config/config.h"
#include "common/quote_text.h"

namespace quenlo::config {
namespace {

// Exact, case-sensitive match: "Auto" does not count as "auto", and an empty value matches only if
// the list holds an empty string.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// Both ends of a range are accepted: port 1 and port 65535 pass, 0 and 65536 do not. An empty
// Status means success and is reached only when no rule here was broken.
Status check_numbers(const Config& c) {
  if (c.port < 1 || c.port > 65535) return failf("invalid port: {} (must be 1-65535)", c.port);
  if (c.context_size < 1 || c.context_size > 131072) {
    return failf("invalid context_size: {} (must be 1-131072)", c.context_size);
  }
  if (c.temperature < 0 || c.temperature > 2) {
    return failf("invalid temperature: {:.2f} (must be 0-2)", c.temperature);
  }
  if (c.top_p < 0 || c.top_p > 1) return failf("invalid top_p: {:.2f} (must be 0-1)", c.top_p);
  // No upper limit, and 0 is accepted, unlike rag_top_k, which must be at least 1.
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
    // Equal values are refused too: size 500 with overlap 500 fails, overlap 499 passes, and size
    // 0 with overlap 500 is not compared at all.
    return failf("invalid rag_chunk_overlap: {} (必须小于 rag_chunk_size: {})",
                 c.rag_chunk_overlap, c.rag_chunk_size);
  }
  return {};
}

Status check_modes(const Config& c) {
  if (!one_of(c.search_mode, {"off", "auto", "on"})) {
    return failf("invalid search_mode: {} (必须是 off / auto / on)", quoteText(c.search_mode));
  }
  // An empty system_prompt_mode is accepted, whereas an empty search_mode has already been refused
  // above.
  if (!c.system_prompt_mode.empty() && !one_of(c.system_prompt_mode, {"append", "replace"})) {
    return failf("invalid system_prompt_mode: {} (必须是 append / replace)",
                 quoteText(c.system_prompt_mode));
  }
  return {};
}

Status check_model_dirs(const Config& c) {
  // Only empty entries are refused; an empty list passes, and whether a folder exists is not
  // looked at.
  for (const std::string& folder : c.model_dirs) {
    if (folder.empty()) return fail("invalid model_dirs: 模型文件夹路径不能为空");
  }
  return {};
}

// "host:port", port 1-65535. The engine cannot parse IPv6 worker addresses ("[::1]:50052"), so
// they are refused here rather than by a failing engine.
bool is_worker_address(std::string_view address) {
  // The last colon splits the address, so "[::1]:50052" gives host "[::1]" and port "50052"; the
  // bracket then fails the host test at the end.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // Has to come before std::stoi, which throws on text without digits and on numbers too large for
  // an int. With five digits at most the result stays within 99999, so "70000" gets through here
  // and is refused by the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return false;
  return host.find_first_of("[]:/ ,") == std::string_view::npos;
}

Status check_engine_place(const Config& c) {
  if (!one_of(c.engine_mode, {"local", "remote"})) {
    return failf("invalid engine_mode: {} (必须是 local / remote)", quoteText(c.engine_mode));
  }
  if (!c.hub_endpoint.starts_with("https://") && !c.hub_endpoint.starts_with("http://")) {
    return failf("invalid hub_endpoint: {} (必须以 http:// 或 https:// 开头)", quoteText(c.hub_endpoint));
  }
  // Checked whatever engine_mode is, so a malformed worker fails validation in local mode as well.
  for (const std::string& worker : c.rpc_servers) {
    if (!is_worker_address(worker)) return failf("invalid rpc_servers: {} (格式应为 主机:端口)", quoteText(worker));
  }
  return {};
}

}  // namespace

// The order decides which message is shown: with port 0 and an unknown search_mode, the port is
// reported and the mode is not reached.
Status Validate(const Config& config) {
  if (Status status = check_numbers(config); !status) return status;
  if (Status status = check_knowledge_base(config); !status) return status;
  if (Status status = check_model_dirs(config); !status) return status;
  if (Status status = check_engine_place(config); !status) return status;
  return check_modes(config);
}

}  // namespace quenlo::config
