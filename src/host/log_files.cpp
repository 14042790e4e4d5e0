/*
 * Sets up logging to the console and a dated file, and deletes dated files that have grown too
 * old. init_logging adds the console first, then the file, and finally runs clean_old_logs on the
 * same folder; a folder or file that cannot be opened ends it early with console output only.
 */
#include "host/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include <re2/re2.h>

#include "common/log.h"
#include "common/time_text.h"

namespace quenlo::host {
namespace fs = std::filesystem;
namespace {

std::FILE* open_for_append(const fs::path& file) {
  // O_APPEND puts each write at the current end, so a second start on the same day continues the
  // file instead of overwriting it.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) ::close(fd);
  return stream;
}

// Midnight UTC of a YYYY-MM-DD date, or nullopt.
std::optional<std::chrono::system_clock::time_point> parse_day(const std::string& text) {
  int year = 0, month = 0, day = 0;
  static const RE2 pattern(R"((\d{4})-(\d{2})-(\d{2}))");
  if (!RE2::FullMatch(text, pattern, &year, &month, &day)) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // The pattern accepts a 30th of February; ok() turns it away.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

}  // namespace

std::optional<fs::path> init_logging(const fs::path& log_dir) {
  log::set_level(log::Level::info);
  log::add_sink(std::make_shared<log::ConsoleSink>());

  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) {
    std::cerr << "[logger] 创建日志目录失败: " << ec.message() << '\n';
    return std::nullopt;
  }
  fs::path file = log_dir / fmt::format("quenlo-{}.log",
                                        format_local_date(std::chrono::system_clock::now()));
  std::FILE* stream = open_for_append(file);
  if (stream == nullptr) {
    std::cerr << "[logger] 打开日志文件失败: " << std::strerror(errno) << '\n';
    return std::nullopt;
  }
  log::add_sink(std::make_shared<log::FileSink>(stream));
  clean_old_logs(log_dir);
  log::info("日志文件已启用", {{"file", file.string()}});
  return file;
}

void clean_old_logs(const fs::path& log_dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator entries(log_dir, ec);
  if (ec) return;
  const auto cutoff = now - std::chrono::days(7);
  for (const auto& entry : entries) {
    if (entry.is_directory(ec)) continue;
    std::string name = entry.path().filename().string();
    if (!name.starts_with("quenlo-") || !name.ends_with(".log")) continue;
    // 7 and 4 are the lengths of quenlo- and .log; both matched above and cannot overlap, so the
    // length never drops below zero.
    auto day = parse_day(name.substr(7, name.size() - 7 - 4));
    // With now at noon on the 20th the cutoff is noon on the 13th: the file of the 12th ended at
    // the midnight before and goes, that of the 13th stays.
    if (!day || *day + std::chrono::hours(24) >= cutoff) continue;
    if (fs::remove(entry.path(), ec)) log::debug("已清理过期日志", {{"file", entry.path().string()}});
  }
}

}  // namespace quenlo::host
