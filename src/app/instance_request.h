// The one request a later start sends the running copy over the single-instance socket, and
// how the running copy reads it: never waiting longer than a moment on a client that sends
// nothing, and never past the stop of the program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quenlo::app {

inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::chrono::milliseconds kInstanceRequestTimeout{1000};

// What the connected `client` sent: up to the first line feed (kept) or the client's end, at
// most 16 bytes; whatever came when `timeout` passed or `wakeFd` became readable.
std::string readInstanceRequest(int client, int wakeFd, std::chrono::milliseconds timeout);

}  // namespace quenlo::app
