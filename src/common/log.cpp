/*
 * Hands log entries to the registered sinks, or to the console while there are none. A single
 * Logger, made on first use, holds the level, the sinks and the mutex guarding them. write() drops
 * entries below the level, stamps the others with the time and passes them to the sinks in the
 * order these were added; the sinks format them.
 */
#include "common/log.h"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "common/time_text.h"

namespace quenlo::log {
namespace {

struct Logger {
  std::mutex mutex;
  Level level = Level::info;
  std::vector<std::shared_ptr<Sink>> sinks;
  ConsoleSink fallback;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::string console_value(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  return "info";
}

std::string format_json_line(const Entry& entry) {
  nlohmann::ordered_json line;
  line["level"] = level_name(entry.level);
  for (const auto& field : entry.fields) line[field.key] = field.value;
  // Set after the fields, so a field with the key "time" loses its value to the entry's own time,
  // whereas a field with the key "level" replaces the level.
  line["time"] = format_rfc3339(entry.time);
  line["message"] = entry.message;
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw out of the logging call.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string format_console_line(const Entry& entry) {
  static constexpr std::string_view kShort[] = {"DBG", "INF", "WRN", "ERR"};
  // The level's number is the index, so the table must keep the order of the enum.
  std::string line = fmt::format("{} {} {}", format_rfc3339(entry.time),
                                 kShort[static_cast<int>(entry.level)], entry.message);
  for (const auto& field : entry.fields) {
    line += fmt::format(" {}={}", field.key, console_value(field.value));
  }
  return line;
}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

void FileSink::write(const Entry& entry) {
  std::string line = format_json_line(entry);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

// Flushed per line: a console that is a pipe (a supervisor, a test) must see each entry as it happens.
void ConsoleSink::write(const Entry& entry) { std::cout << format_console_line(entry) << std::endl; }

void set_level(Level level) {
  std::lock_guard lock(logger().mutex);
  logger().level = level;
}

Level level() {
  std::lock_guard lock(logger().mutex);
  return logger().level;
}

void add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(logger().mutex);
  logger().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(logger().mutex);
  // Compares pointers, not contents. Once the last sink is gone, entries go to the console again.
  std::erase(logger().sinks, sink);
}

void write(Level level, std::string_view message, std::vector<Field> fields) {
  auto& state = logger();
  // Held while the sinks run, so entries of two threads cannot mix. A sink must not call the
  // logger itself: the mutex is not recursive and would deadlock.
  std::lock_guard lock(state.mutex);
  if (level < state.level) return;
  Entry entry{level, std::chrono::system_clock::now(), std::string(message), std::move(fields)};
  if (state.sinks.empty()) {
    state.fallback.write(entry);
    return;
  }
  for (const auto& sink : state.sinks) sink->write(entry);
}

}  // namespace quenlo::log
