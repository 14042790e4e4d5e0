#include "engine/leftover_engines.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/log.h"
#include "engine/proc_table.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;

struct EngineRecord {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  std::string executable;
  std::string boot_id;
};

std::optional<EngineRecord> read_record(const fs::path& record_file) {
  auto text = readFile(record_file);
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  try {
    EngineRecord record{json.at("pid").get<pid_t>(), json.at("start_time").get<std::uint64_t>(),
                        json.at("executable").get<std::string>(), json.at("boot_id").get<std::string>()};
    if (record.pid > 1) return record;
  } catch (const nlohmann::json::exception&) {
  }
  log::warn("[server] ignoring an unreadable engine record", {{"path", record_file.string()}});
  return std::nullopt;
}

// The same program: a binary replaced on disk since the start reads "<path> (deleted)".
bool same_executable(const std::string& running, const std::string& recorded) {
  return !recorded.empty() && (running == recorded || running == recorded + " (deleted)");
}

bool kill_logged(pid_t target, pid_t logged_pid) {
  if (kill(target, SIGKILL) != 0) return false;
  log::info("killed orphan llama-server process", {{"pid", logged_pid}});
  return true;
}

// The recorded engine still runs as the leader of its group: end the group as a whole.
int kill_group(const EngineRecord& record, const fs::path& proc_root) {
  int members = 0;
  for (pid_t pid : ListProcessIds(proc_root)) {
    auto info = ReadProcInfo(proc_root, pid);
    members += info && info->group == record.pid;
  }
  return kill_logged(-record.pid, record.pid) ? members : 0;
}

// The leader is gone but model instances it started may survive in its group. The group id
// cannot have been reused while they exist; the executable is checked all the same.
int kill_survivors(const EngineRecord& record, const fs::path& proc_root) {
  int killed = 0;
  for (pid_t pid : ListProcessIds(proc_root)) {
    auto info = ReadProcInfo(proc_root, pid);
    if (!info || info->group != record.pid || info->start_time < record.start_time) continue;
    if (!same_executable(info->executable, record.executable)) continue;
    killed += kill_logged(pid, pid);
  }
  return killed;
}

int end_recorded_engine(const EngineRecord& record, const fs::path& proc_root) {
  if (record.boot_id != ReadBootId(proc_root)) return 0;  // every process of that boot is gone
  auto leader = ReadProcInfo(proc_root, record.pid);
  if (!leader) return kill_survivors(record, proc_root);
  const bool ours = leader->start_time == record.start_time && leader->group == record.pid &&
                    same_executable(leader->executable, record.executable);
  return ours ? kill_group(record, proc_root) : 0;  // otherwise the id now belongs to someone else
}

}  // namespace

Status RecordEngine(const fs::path& record_file, pid_t pid, const fs::path& proc_root) {
  auto info = ReadProcInfo(proc_root, pid);
  if (!info) return failf("record engine: process {} not found", pid);
  nlohmann::ordered_json record = {{"pid", pid},
                                   {"start_time", info->start_time},
                                   {"executable", info->executable},
                                   {"boot_id", ReadBootId(proc_root)}};
  std::error_code error;
  fs::create_directories(record_file.parent_path(), error);
  if (auto written = replaceFile(record_file, record.dump() + "\n", 0600); !written) {
    return wrap(written.error(), "record engine");
  }
  return {};
}

void ForgetEngine(const fs::path& record_file, pid_t pid) {
  auto record = read_record(record_file);
  if (!record || record->pid != pid) return;
  std::error_code error;
  fs::remove(record_file, error);
}

int KillOrphanLlamaServers(const fs::path& record_file, const fs::path& proc_root) {
  std::error_code error;
  if (!fs::exists(record_file, error)) return 0;
  auto record = read_record(record_file);
  const int count = record ? end_recorded_engine(*record, proc_root) : 0;
  fs::remove(record_file, error);
  if (count > 0) log::info("cleaned up orphan llama-server process(es)", {{"count", count}});
  return count;
}

}  // namespace quenlo::engine
