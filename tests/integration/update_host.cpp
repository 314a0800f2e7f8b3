// A minimal program around the update check, for the restart test: it holds
// the single-instance guard (127.0.0.1:9209, opened without close-on-exec on
// purpose) and serves the page as the program does, prints every log line on
// stdout and sends it to the page, and restarts for real once a line on stdin
// says the test's page is connected.
//
// A page's "hold" call keeps the page server's thread busy until the restart
// is announced, and 100 ms longer: the page's last lines can leave only then,
// so they reach it only if the restart waits for them.
//
// usage: update_host ENDPOINT PUBLIC_KEY CA_FILE EXECUTABLE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/engine.hpp"
#include "shell/page_server.hpp"
#include "update/restart.hpp"
#include "update/update_check.hpp"

namespace {

constexpr const char* RESTARTING = "Update installed - restarting...";

// Set once the restart is announced; a held call waits for it.
class Announcement {
 public:
  void made() {
    {
      std::lock_guard lock(mutex_);
      made_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return made_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool made_ = false;
};

// Log lines to stdout, every event to the page server.
class HostEmitter final : public kvd::EventEmitter {
 public:
  HostEmitter(std::shared_ptr<kvd::PageServer> page, Announcement& restart)
      : page_(std::move(page)), restart_(restart) {}

  bool emit(std::string_view event, std::string_view payload) override {
    const bool delivered = page_->emit(event, payload);
    if (event == "log") {
      const std::string text = nlohmann::json::parse(payload).get<std::string>();
      const std::string line = "log: " + text + "\n";
      if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
      if (text == RESTARTING) restart_.made();
    }
    return delivered;
  }
  bool flush(std::chrono::milliseconds limit) override { return page_->flush(limit); }

 private:
  const std::shared_ptr<kvd::PageServer> page_;
  Announcement& restart_;
};

int open_guard() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(9209);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: update_host ENDPOINT PUBLIC_KEY CA_FILE EXECUTABLE\n");
    return 2;
  }
  const int guard = open_guard();
  if (guard < 0) {
    std::printf("host: cannot hold the guard\n");
    return 1;
  }
  std::printf("host: guard held\n");

  static Announcement restart;
  auto started = kvd::PageServer::start(
      {"<html><head></head><body></body></html>", ""},
      [](std::string_view name, const nlohmann::json&) {
        if (name == "hold") {
          restart.wait();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return kvd::CommandReply{true, nullptr, {}};
      },
      kvd::PageServerOptions{});
  if (!started.ok()) {
    std::printf("host: no page server: %s\n", started.failure().description.c_str());
    return 1;
  }
  const auto page = std::move(started).value();
  std::printf("host: page %u %s\n", static_cast<unsigned>(page->port()), page->token().c_str());
  std::fflush(stdout);
  char go[64];
  if (::read(0, go, sizeof go) <= 0) return 1;

  kvd::UpdateSettings settings = kvd::build_time_update_settings();
  settings.endpoint = argv[1];
  settings.public_key = argv[2];
  settings.test_ca_file = argv[3];
  settings.executable = argv[4];
  settings.current_version = "1.1.1";

  auto engine = kvd::Engine::create(std::make_shared<HostEmitter>(page, restart));
  kvd::start_update_check(engine, settings, [guard](const std::string& executable) {
    const int fds[] = {guard};
    return kvd::Result<void>(kvd::restart_executable(executable, {"--restarted"}, fds));
  });

  // The engine would run here; the check restarts the process from its thread.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::printf("host: still running, no restart\n");
  return 1;
}
