// The page server alone in a process of its own with a low descriptor limit,
// for the connection-flood tests: it counts accept attempts through the
// server's hook and answers on stdout.
//
// usage: page_host NOFILE RETRY_MS
// NOFILE is the descriptor limit, or "full": none left once the server runs.
// prints "page <port> <token>", then reads commands from stdin:
//   count -> "count <accepted> <failed> <steady clock in ms>"
//   emit  -> the server emits the log line "to the page"
//   raise -> the descriptor limit goes up to 64
// and ends when stdin ends.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/page_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: page_host NOFILE RETRY_MS\n");
    return 2;
  }
  // Nothing but stdin, stdout and stderr: the limit alone decides how many
  // connections fit.
  ::close_range(3, ~0U, 0);
  const auto set_limit = [](rlim_t n) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = n;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("setrlimit");
      std::exit(1);
    }
  };
  const bool full = std::strcmp(argv[1], "full") == 0;
  if (!full) set_limit(std::strtoul(argv[1], nullptr, 10));

  std::atomic<unsigned long long> accepted{0};
  std::atomic<unsigned long long> failed{0};
  kvd::PageServerOptions options;
  options.accept_retry_delay = std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10));
  options.on_accept_attempt = [&](bool ok) { ++(ok ? accepted : failed); };
  auto started = kvd::PageServer::start(
      {"<html><head></head><body></body></html>", ""},
      [](std::string_view, const nlohmann::json&) {
        return kvd::CommandReply{true, nullptr, {}};
      },
      options);
  if (!started.ok()) {
    std::printf("no page server: %s\n", started.failure().description.c_str());
    return 1;
  }
  const auto page = std::move(started).value();
  if (full) {
    // The lowest free number becomes the limit: nothing more can be opened.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    set_limit(static_cast<rlim_t>(lowest_free));
  }
  std::printf("page %u %s\n", static_cast<unsigned>(page->port()), page->token().c_str());
  std::fflush(stdout);

  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strcmp(line, "count\n") == 0) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
      std::printf("count %llu %llu %lld\n", accepted.load(), failed.load(),
                  static_cast<long long>(now.count()));
    } else if (std::strcmp(line, "emit\n") == 0) {
      page->emit("log", "\"to the page\"");
    } else if (std::strcmp(line, "raise\n") == 0) {
      set_limit(64);
    }
    std::fflush(stdout);
  }
  return 0;
}
