// Random (version 4) UUIDs in their 36-character lower-case text form, for record ids.
#pragma once

#include <string>

namespace quenlo::store {

std::string new_uuid();

}  // namespace quenlo::store
