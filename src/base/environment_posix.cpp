/*
 * Reads a variable through getenv, its bytes passed on unconverted.
 */
#include <cstdlib>

#include "base/environment.hpp"

namespace kvd {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, since a later setenv may invalidate the pointer.
  return std::string(value);
}

}  // namespace kvd
