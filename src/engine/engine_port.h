// The local engine's port: the configured one when nothing listens on it, otherwise one the
// system picks. A process already holding the configured port would otherwise be sent the
// engine's key and every conversation.
#pragma once

#include "common/error.h"

namespace quenlo::engine {

// Tried by binding 127.0.0.1 as the engine will, with SO_REUSEADDR: a port the previous engine
// left in TIME_WAIT counts as free. `preferred` 0 or out of range asks for any free port.
Result<int> ChooseEnginePort(int preferred);

}  // namespace quenlo::engine
