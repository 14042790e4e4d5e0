/*
 * Keeps a JSON record of the process groups led by running servers and, on a later run, kills what
 * remains of them. Since process ids are reused, a recorded id counts only together with the boot
 * id and the leader's start time. RecordServerGroups writes both, and KillLeftoverServers compares
 * them with the process table before any signal is sent.
 */
#include "mcp/leftover_servers.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/log.h"
#include "engine/proc_table.h"

namespace quenlo::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct GroupRecord {
  pid_t leader = 0;
  std::uint64_t startTime = 0;
};

// A missing file gives no records. Malformed JSON does not throw in parse(); the at() calls on the
// discarded result do, and the catch then drops all records, including those already read.
std::vector<GroupRecord> readRecords(const fs::path& recordFile, std::string& bootId) {
  std::vector<GroupRecord> records;
  auto text = readFile(recordFile);
  if (!text) return records;
  const json parsed = json::parse(*text, nullptr, false);
  try {
    bootId = parsed.at("boot_id").get<std::string>();
    for (const json& group : parsed.at("groups")) {
      GroupRecord record{group.at("pid").get<pid_t>(), group.at("start_time").get<std::uint64_t>()};
      // Ids of 1 and below never name a server's group: 1 is init, and kill() gives 0 and negative
      // numbers special meanings.
      if (record.leader > 1) records.push_back(record);
    }
  } catch (const json::exception&) {
    log::warn("[mcp] ignoring an unreadable record of servers", {{"path", recordFile.string()}});
    records.clear();
  }
  return records;
}

// Signals members one by one, because each must pass the start time test. For a leader 4200
// started at 9000, a member of group 4200 started at 9050 is killed and one started at 8900 is
// skipped. The leader passes the test too, its start time being equal.
int endGroup(const GroupRecord& record, const fs::path& procRoot) {
  auto leader = engine::ReadProcInfo(procRoot, record.leader);
  const bool leaderIsOurs = leader && leader->start_time == record.startTime && leader->group == record.leader;
  if (leader && !leaderIsOurs) return 0;  // the id belongs to another process now
  int ended = 0;
  // While any member lives the group id cannot be given to a new process; members that started
  // before the leader cannot be ours.
  for (pid_t pid : engine::ListProcessIds(procRoot)) {
    auto info = engine::ReadProcInfo(procRoot, pid);
    if (!info || info->group != record.leader || info->start_time < record.startTime) continue;
    ended += kill(pid, SIGKILL) == 0;
  }
  return ended;
}

}  // namespace

Status RecordServerGroups(const fs::path& recordFile, const std::vector<pid_t>& leaders, const fs::path& procRoot) {
  std::error_code error;
  if (leaders.empty()) {
    fs::remove(recordFile, error);
    return {};
  }
  json groups = json::array();
  for (pid_t leader : leaders) {
    auto info = engine::ReadProcInfo(procRoot, leader);
    // A leader that has already exited has no start time to identify it by, so it is left out.
    if (info) groups.push_back({{"pid", leader}, {"start_time", info->start_time}});
  }
  // An error here is not checked, as replaceFile then fails and reports it.
  fs::create_directories(recordFile.parent_path(), error);
  json record = {{"boot_id", engine::ReadBootId(procRoot)}, {"groups", std::move(groups)}};
  if (auto written = replaceFile(recordFile, record.dump() + "\n", 0600); !written) {
    return wrap(written.error(), "record MCP servers");
  }
  return {};
}

int KillLeftoverServers(const fs::path& recordFile, const fs::path& procRoot) {
  std::error_code error;
  if (!fs::exists(recordFile, error)) return 0;
  std::string bootId;
  const auto records = readRecords(recordFile, bootId);
  int ended = 0;
  if (bootId == engine::ReadBootId(procRoot)) {  // after a reboot every process of the record is gone
    for (const auto& record : records) ended += endGroup(record, procRoot);
  }
  // Removed whether or not anything was killed, so the same record is not acted on twice.
  fs::remove(recordFile, error);
  if (ended > 0) log::info("[mcp] ended servers left by an earlier run", {{"count", ended}});
  return ended;
}

}  // namespace quenlo::mcp
