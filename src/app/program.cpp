#include "app/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "shell/instance_guard.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_bridge.hpp"
#include "shell/window.hpp"

namespace kvd {
namespace {

constexpr const char* FATAL_TEXT = "error while running Korvanda";

// SIGINT and SIGTERM write a byte to this pipe; the thread waiting for the
// end reads it. Our own threads keep both signals blocked except while that
// thread waits in ppoll, so the handler runs there (or, unavoidably, on a
// thread a library started before main, which writes the same byte).
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_stop_pipe[1], &byte, 1);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool catch_stop_signals() {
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

void wait_for_stop_signal() {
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

}  // namespace

int run_program(int argc, char** argv, const SetupHook& setup) {
  bool no_window = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-window") == 0) {
      no_window = true;
    } else {
      std::fprintf(stderr, "usage: %s [--no-window]\n", argv[0]);
      return 2;
    }
  }

  std::optional<InstanceGuard> guard = InstanceGuard::acquire();
  if (!guard) {
    if (no_window || !show_message_dialog(ALREADY_RUNNING_CAPTION, ALREADY_RUNNING_TEXT)) {
      std::fprintf(stderr, "%s\n", ALREADY_RUNNING_TEXT);
    }
    return 0;
  }

  if (!catch_stop_signals()) {
    std::fprintf(stderr, "%s: no stop signals\n", FATAL_TEXT);
    return 1;
  }

  ManagedBridge registry;
  std::string error;
  std::shared_ptr<PageBridge> page = PageBridge::start(
      embedded_page_assets(),
      [&registry](std::string_view name, const nlohmann::json& args) {
        return run_command(registry, name, args);
      },
      {}, &error);
  if (!page) {
    std::fprintf(stderr, "%s: %s\n", FATAL_TEXT, error.c_str());
    return 1;
  }
  std::printf("Korvanda page: %s\n", page->page_url().c_str());
  std::fflush(stdout);

  setup(page, registry);

  const bool windowed = !no_window && window_available();
  if (windowed) {
    std::thread([] {
      wait_for_stop_signal();
      quit_window();
    }).detach();
    WindowConfig config;
    config.url = page->page_url();
    config.origin = "http://127.0.0.1:" + std::to_string(page->port());
    if (!run_window(config, nullptr)) {
      std::fprintf(stderr, "%s\n", FATAL_TEXT);
      return 1;
    }
  } else {
    wait_for_stop_signal();
  }

  page->stop();
  guard->release();
  return 0;
}

}  // namespace kvd
