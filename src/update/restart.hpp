#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kvd {

// Replaces this process with the program at executable (execv: same process
// id, argv[0] = executable, then args); nothing after a successful call runs.
//
// Descriptors: every descriptor opened without close-on-exec would leak into
// the new program. The program opens its own (the single-instance guard
// among them) with O_CLOEXEC / SOCK_CLOEXEC; any descriptor listed in
// close_on_exec is marked close-on-exec here as well. None is closed before
// the exec, so the guard is released exactly when the new program starts: if
// the exec fails, this process still holds it and goes on running.
//
// Windows: the update's installer, started detached before (run_installer),
// waits for this process to end, installs the new build and starts it; this
// call only ends the process, and fails when no installer was started.
//
// Returns only on failure, saying why.
[[nodiscard]] Failure restart_executable(const std::string& executable,
                                         const std::vector<std::string>& args = {},
                                         std::span<const int> close_on_exec = {});

}  // namespace kvd
