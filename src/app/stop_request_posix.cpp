#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "app/stop_request.hpp"

namespace kvd {
namespace {

// SIGINT and SIGTERM write a byte to this pipe; the thread waiting for the
// end reads it. Our own threads keep both signals blocked except while that
// thread waits in ppoll, so the handler runs there (or, unavoidably, on a
// thread a library started before main, which writes the same byte).
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) { request_stop(); }

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool catch_stop_requests() {
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    return false;
  }
  // Threads started from here on inherit the block.
  const sigset_t set = stop_signals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void request_stop() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_stop_pipe[1], &byte, 1);
}

void wait_for_stop_request() {
  sigset_t during_wait;
  pthread_sigmask(SIG_SETMASK, nullptr, &during_wait);
  sigdelset(&during_wait, SIGINT);
  sigdelset(&during_wait, SIGTERM);
  for (;;) {
    pollfd wait{g_stop_pipe[0], POLLIN, 0};
    if (ppoll(&wait, 1, nullptr, &during_wait) > 0) {
      char byte = 0;
      if (read(g_stop_pipe[0], &byte, 1) == 1) return;
    }
  }
}

}  // namespace kvd
