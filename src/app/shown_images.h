// The image files of the user's the page may show through /local-file/: those the settings name
// (the chat background and the two avatars) and those the user picked in this run, which the
// settings page shows before they are saved. Compared by real path; every other file is refused.
#pragma once

#include <filesystem>
#include <set>

#include "common/thread_annotations.h"
#include "config/config.h"

namespace quenlo::app {

class ShownImages {
 public:
  // Called from the picker's thread; a path that cannot be resolved is not remembered.
  void rememberPicked(const std::filesystem::path& picked);
  // `realPath` is resolved already; `config` is the record in force.
  bool allows(const std::filesystem::path& realPath, const config::Config& config) const;

 private:
  mutable Mutex mu_;
  std::set<std::filesystem::path> picked_ GUARDED_BY(mu_);
};

}  // namespace quenlo::app
