// Restarting after an update on Windows: the installer has put the new build
// in place and ended (install_windows.cpp). The new build is started with
// this one's arguments once the sockets handed in (the single-instance guard)
// are closed, so that it finds the port free; then this process ends.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstdio>

#include "base/os_error.hpp"
#include "base/quote_argument.hpp"
#include "base/wide_text.hpp"
#include "update/restart.hpp"

namespace kvd {

extern std::atomic<bool> g_update_installed;

Failure restart_executable(const std::string& executable, const std::vector<std::string>& args,
                           std::span<const int> close_on_exec) {
  if (!g_update_installed) {
    return Failure{"cannot restart " + executable + ": no installer has been started"};
  }
  std::wstring command_line = to_wide(quote_argument(executable));
  for (const std::string& arg : args) command_line += L" " + to_wide(quote_argument(arg));
  // The window heard its last line already. The guard goes before the new
  // build looks for it; the rest of the handles close with the process.
  for (const int socket : close_on_exec) closesocket(static_cast<SOCKET>(socket));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(to_wide(executable).c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &process)) {
    return Failure{"cannot restart " + executable + ": " +
                   OsError{static_cast<int>(GetLastError())}.text()};
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(0);
}

}  // namespace kvd
