/*
 * Has libuuid fill 16 random bytes and returns their text without the terminating NUL.
 */
#include "store/uuid.h"

#include <uuid/uuid.h>

namespace quenlo::store {

std::string new_uuid() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

}  // namespace quenlo::store
