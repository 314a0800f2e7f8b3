#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kvd {

// Replaces this process with the program at executable (execv: same process
// id, argv[0] = executable, then args); nothing after a successful call runs.
//
// Descriptors: only stdin, stdout and stderr go on to the new program. Every
// descriptor above stderr is marked close-on-exec right before the exec
// (close_range, else a walk of /proc/self/fd), whoever opened it: the page
// server's listener and its pages' connections, libraries' sockets (JACK,
// Avahi), the single-instance guard. A descriptor listed in close_on_exec
// that is not open fails the call. None is closed before the exec, so the
// guard is released exactly when the new program starts (and a page sees its
// connection close then): if the exec fails, this process still holds all of
// them and goes on running.
//
// Windows: once run_installer has put the new build in place, the sockets
// listed in close_on_exec (the single-instance guard) are closed, the new
// build is started with args and this process ends. Fails when no update was
// installed, or the new build cannot be started (the guard is then gone).
//
// Returns only on failure, saying why.
[[nodiscard]] Failure restart_executable(const std::string& executable,
                                         const std::vector<std::string>& args = {},
                                         std::span<const int> close_on_exec = {});

}  // namespace kvd
