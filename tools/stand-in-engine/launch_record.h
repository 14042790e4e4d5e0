// When STAND_IN_RECORD names a file, each start of the engine appends one JSON line to it telling
// how it was started (arguments, working folder, search paths, whether LLAMA_API_KEY was set), so
// tests can check the exact command line and environment the supervising program builds.
#pragma once

#include <string>
#include <vector>

namespace stand_in {

void append_launch_record(const std::string& record_path, const std::vector<std::string>& argv,
                          char** environment);

}  // namespace stand_in
