#include "base/detached_thread.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace kvd {
namespace {

void name_this_thread(const std::string& name) {
#ifdef _WIN32
  // SetThreadDescription (Windows 10 1607) is looked up, since MinGW's
  // headers do not declare it. Names are ASCII: each byte is one UTF-16 unit.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  const std::wstring wide(name.begin(), name.end());
  if (set_description != nullptr) (void)set_description(GetCurrentThread(), wide.c_str());
#else
  (void)pthread_setname_np(pthread_self(), name.c_str());
#endif
}

}  // namespace

void fatal(const std::string& text) {
  std::fprintf(stderr, "korvanda: %s\n", text.c_str());
  std::abort();
}

void start_detached(std::string_view what, std::function<void()> body) {
  std::string name(what);
  try {
    std::thread([name, body = std::move(body)] {
      // Named (cut to the system's 15 characters) so that top -H and
      // /proc/PID/task show which worker is busy; threads a library starts
      // from here inherit the name.
      name_this_thread(name.substr(0, 15));
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "korvanda: %s stopped: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "korvanda: %s stopped\n", name.c_str());
      }
    }).detach();
  } catch (const std::system_error& e) {
    fatal("cannot start a thread for " + name + ": " + e.what());
  }
}

}  // namespace kvd
