// Collects log entries while a test runs, so a log line that is the behaviour can be checked.
#pragma once

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace quenlo::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_level_ = log::level();
    log::set_level(log::Level::debug);
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_level(previous_level_);
  }

  std::vector<log::Entry> entries() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->entries;
  }

  // The first entry with this message, or nullptr.
  std::optional<log::Entry> find(const std::string& message) const {
    for (auto& entry : entries()) {
      if (entry.message == message) return entry;
    }
    return std::nullopt;
  }

  size_t count(const std::string& message) const {
    size_t n = 0;
    for (auto& entry : entries()) n += entry.message == message;
    return n;
  }

 private:
  struct Sink : log::Sink {
    void write(const log::Entry& entry) override {
      std::lock_guard lock(mutex);
      entries.push_back(entry);
    }
    mutable std::mutex mutex;
    std::vector<log::Entry> entries;
  };
  std::shared_ptr<Sink> sink_;
  log::Level previous_level_;
};

// The value of a field of an entry, or null.
inline nlohmann::ordered_json field(const log::Entry& entry, const std::string& key) {
  for (const auto& f : entry.fields) {
    if (f.key == key) return f.value;
  }
  return nullptr;
}

}  // namespace quenlo::testing
