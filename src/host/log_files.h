// The daily log file: data/logs/quenlo-YYYY-MM-DD.log, named after the day the process
// started, kept for seven days.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace quenlo::host {

// Installs the process-wide logger: console always, plus the day's file when it can be opened
// (problems go to standard error once and the program goes on with the console only).
// Returns the file's path when one is in use.
std::optional<std::filesystem::path> init_logging(const std::filesystem::path& log_dir);

// Removes quenlo-<date>.log files whose day ended more than seven days before `now`; names
// that are not dates are left alone.
void clean_old_logs(const std::filesystem::path& log_dir,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quenlo::host
