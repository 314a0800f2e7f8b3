#include "update/os_error.hpp"

#include <cstring>

namespace kvd {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r: returns the message, which may or may not be in buf.
  const char* message = strerror_r(err, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}

}  // namespace kvd
