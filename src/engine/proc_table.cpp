/*
 * Reads process facts from a /proc-style tree whose root the caller supplies. ReadProcInfo splits
 * the stat file into fields and resolves the exe link, ListProcessIds picks out the numeric entry
 * names, and ReadBootId trims one small file. A missing file ends up as empty text or nullopt
 * rather than an error, as a process may vanish between two reads.
 */
#include "engine/proc_table.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number, so "12a" and empty text give nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the command name, which is in parentheses and may itself
// hold spaces and parentheses: field 3 (state) is the first one returned.
std::vector<std::string_view> fields_after_name(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name even if the name contains some: "7 (a) b) S 1 7" leaves " S
  // 1 7".
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(name_end + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return fields;
}

// Positions in fields_after_name: field 5 (process group) and field 22 (start time).
constexpr size_t kGroupField = 5 - 3;
constexpr size_t kStartTimeField = 22 - 3;

}  // namespace

std::optional<ProcInfo> ReadProcInfo(const fs::path& proc_root, pid_t pid) {
  const fs::path dir = proc_root / std::to_string(pid);
  const std::string stat = read_text(dir / "stat");
  const auto fields = fields_after_name(stat);
  // A zombie (Z) or dead (X) process counts as gone although its stat file can still be read. The
  // size check covers the group field too, whose index is lower.
  if (fields.size() <= kStartTimeField || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  auto group = parse_number<pid_t>(fields[kGroupField]);
  auto start_time = parse_number<std::uint64_t>(fields[kStartTimeField]);
  if (!group || !start_time) return std::nullopt;
  std::error_code error;
  // A link that cannot be read leaves the executable empty; the other facts are still returned.
  const fs::path executable = fs::read_symlink(dir / "exe", error);
  return ProcInfo{pid, *group, *start_time, error ? std::string() : executable.string()};
}

std::vector<pid_t> ListProcessIds(const fs::path& proc_root) {
  std::vector<pid_t> ids;
  std::error_code error;
  // If the root cannot be opened, the iterator equals the end and the list stays empty. Names such
  // as "self" fail the number parse and are skipped.
  for (const auto& entry : fs::directory_iterator(proc_root, error)) {
    if (auto pid = parse_number<pid_t>(entry.path().filename().string())) ids.push_back(*pid);
  }
  return ids;
}

std::string ReadBootId(const fs::path& proc_root) {
  std::string id = read_text(proc_root / "sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace quenlo::engine
