#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kvd {

// Where the running program's executable lies (symbolic links resolved), read
// before anything replaces it.
Result<std::string> running_executable_path();

// Replaces the executable at target with bytes: they are written to a new
// file in the same folder, made executable (0755), flushed to disk and renamed
// over target in one step, so target is at every moment either the old
// program or the whole new one. A process running the old file keeps running
// it. On failure target is untouched and no stray file remains; the failure
// says what could not be done and the system's reason (a read-only location
// gives "Read-only file system (os error 30)").
MaybeFailure install_executable(const std::string& target, std::string_view bytes);

}  // namespace kvd
