// Every method the page may call, registered with the bridge's dispatcher under its own name.
#pragma once

#include "app/app.h"
#include "bridge/dispatcher.h"

namespace quenlo::app {

// Registers the 54 page methods of `app` and the window controls of its title bar; `app` must
// outlive the dispatcher's use.
void registerMethods(bridge::Dispatcher& dispatcher, App& app);

}  // namespace quenlo::app
