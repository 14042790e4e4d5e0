// The configuration the application runs on and config.json behind it. Any thread reads the
// held record; every change goes through change(), which applies it to the record as it then
// stands and saves it before the next change may start, so two settings changed at once both
// reach the record and the file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/config.h"

namespace quenlo::app {

class HeldConfig {
 public:
  explicit HeldConfig(std::filesystem::path file) : file_(std::move(file)) {}

  // The held record; absent until start-up has loaded it.
  std::shared_ptr<const config::Config> get() const {
    std::shared_lock lock(mu_);
    return held_;
  }

  // Holds `config` as it is, as start-up does with what it loaded.
  void set(config::Config config) {
    std::lock_guard changing(changeMu_);
    publish(std::move(config));
  }

  // The held record; before start-up has loaded one, what config.json holds (the defaults when
  // it cannot be loaded), which is then held.
  config::Config current() {
    if (auto held = get()) return *held;
    auto loaded = config::Load(file_);
    auto config = loaded ? loaded->config : config::DefaultConfig();
    std::unique_lock lock(mu_);
    if (!held_) held_ = std::make_shared<const config::Config>(std::move(config));
    return *held_;
  }

  // Applies `change` to the current record, holds the result and saves it. The save stays
  // inside the change so that the file gets the changes in the order the record got them.
  // The change is held even when the save fails; the next save writes it.
  Status change(const std::function<void(config::Config&)>& change) {
    return apply([&](config::Config& config) -> Status {
      change(config);
      return {};
    });
  }

  // Saves the held record again without the top-level `member` of the file, one the record
  // has no place for (the web search keys once the database holds them).
  Status dropFromFile(std::string_view member) {
    std::lock_guard changing(changeMu_);
    return config::Save(file_, current(), {member});
  }

  // As change(), for a change that may refuse: when `change` fails, nothing is held or saved
  // and its error is returned.
  Status apply(const std::function<Status(config::Config&)>& change) {
    std::lock_guard changing(changeMu_);
    config::Config next = current();
    if (auto changed = change(next); !changed) return changed;
    publish(next);
    return config::Save(file_, next);
  }

 private:
  void publish(config::Config config) {
    auto held = std::make_shared<const config::Config>(std::move(config));
    std::unique_lock lock(mu_);
    held_ = std::move(held);
  }

  const std::filesystem::path file_;
  std::mutex changeMu_;  // one change, with its save, at a time
  mutable std::shared_mutex mu_;
  std::shared_ptr<const config::Config> held_;  // guarded by mu_
};

}  // namespace quenlo::app
