// Tool servers left behind by an earlier run that was killed before it could stop them (the
// parent-death signal ends only the direct child; a node started by npx may live on). While
// servers run, the process groups they lead are kept in a record file with what identifies
// each leader (start time, boot); the next run ends exactly those groups, and nothing else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "common/error.h"

namespace quenlo::mcp {

// Writes the groups led by `leaders` (replacing the file; removing it when there are none).
Status RecordServerGroups(const std::filesystem::path& recordFile, const std::vector<pid_t>& leaders,
                          const std::filesystem::path& procRoot = "/proc");

// Ends what is left of every recorded group: the whole group when its leader is still the
// recorded process, else the members that started after it. Then removes the record. Gives
// the number of processes ended.
int KillLeftoverServers(const std::filesystem::path& recordFile, const std::filesystem::path& procRoot = "/proc");

}  // namespace quenlo::mcp
