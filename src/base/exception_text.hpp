#pragma once

#include <exception>
#include <string>

namespace kvd {

// What the exception being handled says, for a log line; call only inside a
// catch block.
inline std::string current_exception_text(const char* otherwise = "unknown error") {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Only describes the exception its caller caught already.
    return otherwise;
  }
}

}  // namespace kvd
