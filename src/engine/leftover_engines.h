// Engines left behind by an earlier run of this application (one that crashed or was killed
// before it could stop its engine) are ended at the next start. Only this application's own
// engine is touched: while an engine runs, its identity (process id, start time, executable,
// boot) is kept in a small record file, and the clean-up ends the process group of exactly that
// process. Other llama-server processes of the user, even of the same executable, are left alone.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/error.h"

namespace quenlo::engine {

// Notes the running engine `pid` in `record_file` (replacing any earlier record).
Status RecordEngine(const std::filesystem::path& record_file, pid_t pid,
                    const std::filesystem::path& proc_root = "/proc");

// Removes the record when it names `pid`: that engine ended and was reaped.
void ForgetEngine(const std::filesystem::path& record_file, pid_t pid);

// Ends the recorded engine's process group (model instances included) when the recorded
// process still runs, or its surviving group members of the same executable when it is gone,
// then removes the record. A process whose id was reused, a record of an earlier boot or an
// unreadable record end nothing. Gives the number of processes ended.
int KillOrphanLlamaServers(const std::filesystem::path& record_file,
                           const std::filesystem::path& proc_root = "/proc");

}  // namespace quenlo::engine
