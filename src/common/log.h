// The process-wide structured logger. Every entry is one JSON object per line in the log file
// (keys: level, the entry's own fields in the order given, time, message) and a readable copy
// on the console. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quenlo::log {

enum class Level { debug = 0, info = 1, warn = 2, error = 3 };
std::string_view level_name(Level level);

// One field of an entry. Texts stay strings, numbers and booleans stay such, errors become
// their text and durations a number of milliseconds.
struct Field {
  template <typename T>
  Field(std::string k, T&& v) : key(std::move(k)), value(to_value(std::forward<T>(v))) {}

  std::string key;
  nlohmann::ordered_json value;

 private:
  template <typename T>
  static nlohmann::ordered_json to_value(T&& v) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, Error>) {
      return v.message();
    } else if constexpr (is_duration<V>::value) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(v).count();
    } else {
      return nlohmann::ordered_json(std::forward<T>(v));
    }
  }
  template <typename T>
  struct is_duration : std::false_type {};
  template <typename Rep, typename Period>
  struct is_duration<std::chrono::duration<Rep, Period>> : std::true_type {};
};

using Fields = std::initializer_list<Field>;

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<Field> fields;
};

// A destination for entries. Sinks are called under the logger's lock, one entry at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Entry& entry) = 0;
};

// The JSON line of the log file, without the line break.
std::string format_json_line(const Entry& entry);
// The console form: time, level, message, then key=value pairs.
std::string format_console_line(const Entry& entry);

// Writes JSON lines to a file it owns (appending) and flushes after each entry.
class FileSink : public Sink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  ~FileSink() override;
  void write(const Entry& entry) override;

 private:
  std::FILE* file_;
};

// Writes console lines to standard output.
class ConsoleSink : public Sink {
 public:
  void write(const Entry& entry) override;
};

void set_level(Level level);
Level level();
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Until a sink is added, entries go to the console.

void write(Level level, std::string_view message, std::vector<Field> fields);
inline void debug(std::string_view m, Fields f = {}) { write(Level::debug, m, f); }
inline void info(std::string_view m, Fields f = {}) { write(Level::info, m, f); }
inline void warn(std::string_view m, Fields f = {}) { write(Level::warn, m, f); }
inline void error(std::string_view m, Fields f = {}) { write(Level::error, m, f); }

// The attached error of an entry, under the key "error".
inline Field err(const Error& e) { return Field("error", e); }

}  // namespace quenlo::log
