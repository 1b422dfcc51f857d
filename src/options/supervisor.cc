/*
 * Tests only for a first character, so even "0" counts as set.
 */
#include "options/supervisor.h"

#include <cstdlib>

namespace qx::options {

bool IsSupervisorChild() {
  const char* v = std::getenv("__QX_SUPERVISOR");
  return v != nullptr && *v != '\0';
}

}  // namespace qx::options
