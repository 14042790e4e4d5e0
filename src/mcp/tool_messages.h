// The results of tools/list and tools/call read into the program's own records.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "mcp/mcp_servers.h"

namespace quenlo::mcp {

struct ToolPage {
  std::vector<ToolInfo> tools;
  std::string nextCursor;  // empty: the last page
};

// kProtocolError when the result is not a list of named tools.
Result<ToolPage> ReadToolPage(const nlohmann::json& result);
// kProtocolError when the result has no list of content items.
Result<CallResult> ReadCallResult(const nlohmann::json& result);

}  // namespace quenlo::mcp
