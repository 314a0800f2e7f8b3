#include "net/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kvd::net {

std::string OsError::text() const {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not be in buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

OsError last_os_error() { return OsError{errno}; }

}  // namespace kvd::net
