// Restarting after an update on Windows: the installer, started detached by
// run_installer, waits for this process to end, installs the new build and
// starts it. Restarting is therefore only ending this process.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "update/restart.hpp"

namespace kvd {

extern std::atomic<bool> g_installer_started;

Failure restart_executable(const std::string& executable, const std::vector<std::string>&,
                           std::span<const int>) {
  if (!g_installer_started) {
    return Failure{"cannot restart " + executable + ": no installer has been started"};
  }
  // The window heard its last line already; handles (the single-instance
  // guard among them) close with the process, so the new build finds the
  // port free.
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(0);
}

}  // namespace kvd
