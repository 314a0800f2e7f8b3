#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kvd {

// Where the running program's executable lies (symbolic links resolved), read
// before anything replaces it.
Result<std::string> running_executable_path();

#ifdef _WIN32

// Windows: an update is the signed installer, run silently while this copy
// goes on running. Windows keeps a running exe locked against deletion and
// overwriting but lets it be renamed: the running exe is moved aside to
// "<exe>.old" first, so the installer finds its place free, and this copy
// waits for the installer and reads its exit code.

// Runs the installer file with the given arguments (after its own name) and
// waits for it, at most limit; succeeds only when it ended with exit code 0.
using StartInstallerFn = std::function<Result<void>(
    const std::string& installer, const std::string& arguments, std::chrono::milliseconds limit)>;

// The arguments that make the installer put the new build into
// install_folder without asking anything. The new build is started by the
// program that ran the installer, with its own arguments.
std::string installer_arguments(const std::string& install_folder);

// Writes the verified installer to a new folder of this program's own under
// the user's temporary folder, as Korvanda-Setup-<version>-x64.exe, moves
// executable aside, runs the installer through run (empty: run_and_wait)
// with installer_arguments for the folder of executable and waits at most
// limit. Succeeds only when the installer succeeded and a new executable is
// in place. On any failure executable is as it was (a file the installer
// left there is removed and the old one moved back), and the program goes on
// running. The installer and its folder are removed in every case.
Result<void> run_installer(std::string_view bytes, const std::string& version,
                           const std::string& executable, std::chrono::milliseconds limit,
                           const StartInstallerFn& run = {});

// Starts a program (no handles inherited, no console) and waits for it at
// most limit; a program still running then is ended. Fails with its exit
// code when that is not 0.
Result<void> run_and_wait(const std::string& program, const std::string& arguments,
                          std::chrono::milliseconds limit);

// Starts a program on its own: no handles inherited, no console, not waited
// for. The program goes on when this one ends.
Result<void> start_detached(const std::string& program, const std::string& arguments);

#else

// Looks at the staged new program (its path) before it replaces the old one;
// a failure keeps the old one.
using StagedProgramCheck = std::function<Result<void>(const std::string& staged)>;

// Replaces the executable at target with bytes: they are written to a new
// file in a folder of this program's own (mode 0700) made in target's folder,
// made executable (0755), flushed to disk, handed to check (when given) and
// renamed over target in one step, so target is at every moment either the
// old program or the whole new one. A process running the old file keeps
// running it. On failure target is untouched and no stray file or folder
// remains; the failure says what could not be done and the system's reason (a
// read-only location gives "Read-only file system (os error 30)"), or is
// check's own.
Result<void> install_executable(const std::string& target, std::string_view bytes,
                                const StagedProgramCheck& check = {});

// The same for a program and its window module together: both new files are
// written beside their targets first and the program is checked, then the
// module is renamed over module_target and the program over target. If the
// program's rename fails, the old module is put back, so that the old program
// keeps a module of its own; nothing is left beside either.
Result<void> install_executable(const std::string& target, std::string_view bytes,
                                const std::string& module_target, std::string_view module_bytes,
                                const StagedProgramCheck& check = {});

#endif

}  // namespace kvd
