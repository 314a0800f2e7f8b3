#include "base/os_error.hpp"

#include <cstring>

namespace kvd {

std::string OsError::text() const {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not be in buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kvd
