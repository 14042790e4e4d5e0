// A model load that ended without the model answering, with why. The kind decides what follows
// (a projector is dropped only when the model itself failed; a load that merely took long goes
// on waiting in the background); the text is what the page shows.
#pragma once

#include <string>

namespace quenlo::app {

struct LoadFailure {
  enum class Kind {
    outOfMemory,  // the engine's output shows the GPU or the system ran out of memory
    crashed,      // the model's instance failed or died while loading, or the engine died
    timedOut,     // the wait ran out with the load still going
    refused,      // the engine refused the request or could not be reached
    cancelled,    // the program is stopping, or a stronger load took over
  };
  Kind kind;
  std::string text;
};

}  // namespace quenlo::app
