// Switching the loaded model, and re-reading the models folder.
#include "app/app.h"

namespace quenlo::app {

SwitchResult App::SwitchModel(const std::string& modelName) {
  return {.success = false, .error = "switching models is not available yet: " + modelName};
}

Status App::ReloadModels() { return requireClient(); }

}  // namespace quenlo::app
