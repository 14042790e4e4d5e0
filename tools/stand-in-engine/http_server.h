// The engine's HTTP server: the routes of every group, the access-key check in front of them,
// the real engine's headers and error bodies, and a pool of threads large enough for streams
// (each streamed answer holds a thread until it ends).
#pragma once

#include "model_router.h"

namespace stand_in {

// Serves until request_engine_stop(); returns the process exit status.
int serve_http(ModelRouter& router);

}  // namespace stand_in
