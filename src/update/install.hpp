#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kvd {

// Where the running program's executable lies (symbolic links resolved), read
// before anything replaces it.
Result<std::string> running_executable_path();

#ifdef _WIN32

// Windows: an update is the signed installer, run silently in place of
// replacing the running executable (which Windows keeps locked).

// Starts the installer file with the given arguments (after its own name).
using StartInstallerFn =
    std::function<Result<void>(const std::string& installer, const std::string& arguments)>;

// The arguments that make the installer wait for this program to end, put the
// new build into install_folder without asking anything, and start it.
std::string installer_arguments(const std::string& install_folder);

// Writes the verified installer to a new folder of this program's own under
// the user's temporary folder, as Korvanda-Setup-<version>-x64.exe, and starts
// it through start (empty: start_detached) with installer_arguments for the
// folder of executable. On failure no file is left behind and nothing ran.
Result<void> run_installer(std::string_view bytes, const std::string& version,
                           const std::string& executable, const StartInstallerFn& start = {});

// Starts a program on its own: no handles inherited, no console, not waited
// for. The program goes on when this one ends.
Result<void> start_detached(const std::string& program, const std::string& arguments);

#else

// Replaces the executable at target with bytes: they are written to a new
// file in the same folder, made executable (0755), flushed to disk and renamed
// over target in one step, so target is at every moment either the old
// program or the whole new one. A process running the old file keeps running
// it. On failure target is untouched and no stray file remains; the failure
// says what could not be done and the system's reason (a read-only location
// gives "Read-only file system (os error 30)").
Result<void> install_executable(const std::string& target, std::string_view bytes);

// The same for a program and its window module together: both new files are
// written beside their targets first, then the module is renamed over
// module_target and the program over target. If the program's rename fails,
// the old module is put back, so that the old program keeps a module of its
// own; nothing is left beside either.
Result<void> install_executable(const std::string& target, std::string_view bytes,
                                const std::string& module_target, std::string_view module_bytes);

#endif

}  // namespace kvd
