#pragma once

#include <string>

namespace kvd::net {

// A failed system call's error number.
struct OsError {
  int code = 0;
  // The system's message and the number, as every log line writes them:
  // "Address already in use (os error 98)".
  std::string text() const;
};

OsError last_os_error();

}  // namespace kvd::net
