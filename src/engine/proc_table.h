// What /proc tells about a process: its group, when it started and which executable it runs.
// Together with the boot id these identify one process, even after its id has been reused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::engine {

struct ProcInfo {
  pid_t pid = 0;
  pid_t group = 0;              // process group id
  std::uint64_t start_time = 0; // clock ticks after boot
  std::string executable;       // the target of /proc/<pid>/exe; empty when unreadable
};

// The process `pid`, or nullopt when it does not exist (or has already been reaped).
std::optional<ProcInfo> ReadProcInfo(const std::filesystem::path& proc_root, pid_t pid);

// Every process id listed under `proc_root`.
std::vector<pid_t> ListProcessIds(const std::filesystem::path& proc_root);

// The id of the current boot (changes with every reboot); empty when unknown.
std::string ReadBootId(const std::filesystem::path& proc_root);

}  // namespace quenlo::engine
