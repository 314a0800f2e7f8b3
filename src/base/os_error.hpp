#pragma once

#include <string>

namespace kvd {

// A failed system call's error number (errno; on Windows the system's or
// Winsock's error code).
struct OsError {
  int code = 0;
  // The system's message and the number, as every log line writes them:
  // "Address already in use (os error 98)".
  std::string text() const;
};

}  // namespace kvd
