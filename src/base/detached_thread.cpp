#include "base/detached_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace kvd {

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
      (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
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
