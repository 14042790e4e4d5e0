// Reading the engine's answers the same way wherever a model is loaded.
#pragma once

#include <string>

#include "common/error.h"
#include "llm/server_status.h"

namespace quenlo::app {

// The engine refused a load because the model is already running or loading: for the caller
// that is as good as accepted.
bool isAlreadyRunningError(const Error& error);

// A status that carries only an error text for the page.
llm::ServerStatus errorStatus(std::string text);

}  // namespace quenlo::app
