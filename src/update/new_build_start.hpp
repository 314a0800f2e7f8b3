#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kvd {

// How long a staged new build may take to answer --version before the update
// is given up. The program prints one line and ends; seconds are plenty even
// on a loaded machine with a cold disk.
inline constexpr std::chrono::milliseconds NEW_BUILD_ANSWER_LIMIT{std::chrono::seconds(5)};

// Linux: runs the staged program once as "<program> --version" before it
// replaces anything, so that a build the loader cannot start (a newer C
// library, a shared library that is not installed, a missing interpreter)
// never takes the running one's place. Succeeds only when it ends by itself
// with exit code 0 within limit and its first line is "Korvanda <version>"
// for the same semantic version.
//
// The program must lie in a folder only this user (or root) can change, with
// every folder above it safe from others too (or sticky), and be this user's
// own file that nobody else may write. It is started without a shell, stdin
// from /dev/null, no descriptor above stderr, the signal mask and handlers
// reset. Its output is kept up to a few kilobytes per stream; the rest is
// read and dropped. Once limit has passed it is killed by its process id and
// reaped, so nothing of it remains.
//
// The failure says what happened ("it ended with exit code 127 (error while
// loading shared libraries: ...)", "no answer to --version within 5000 ms").
Result<void> check_new_build_starts(const std::string& program, std::string_view version,
                                    std::chrono::milliseconds limit);

}  // namespace kvd
