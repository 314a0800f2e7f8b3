/*
 * Runs a named body on a detached thread, which nobody can join, and aborts the process when the
 * thread cannot be started.
 */
#include "engine/detached_thread.hpp"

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
  // An owned copy, since the thread may outlive the text behind the view.
  std::string name(what);
  try {
    std::thread([name, body = std::move(body)] {
      // An exception leaving a thread's function would end the whole process; caught here, it ends
      // this thread alone.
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
