#pragma once

// The Windows counterpart of tests/integration/child_process.hpp: a Windows
// test program under Wine cannot start a Linux peer (node) itself, so
// peer_relay.py runs it in the same network namespace and relays its stdin
// and stdout over a TCP connection on loopback (KVD_PEER_RELAY_PORT). The
// interface is the same, so a test reads the same on both platforms.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/winsock.hpp"

#ifndef WIFEXITED
#define WIFEXITED(status) (((status)&0x7F) == 0)
#define WEXITSTATUS(status) (((status) >> 8) & 0xFF)
#endif

namespace kvd::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = ".") {
    net::ensure_winsock();
    const char* port = std::getenv("KVD_PEER_RELAY_PORT");
    if (port == nullptr) throw std::runtime_error("KVD_PEER_RELAY_PORT is not set");
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    if (socket_ == INVALID_SOCKET ||
        ::connect(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot reach the peer relay");
    }
    std::string start = "START " + cwd;
    for (const auto& arg : argv) start += "\t" + arg;
    send_line(start);
  }
  ~ChildProcess() {
    // Closing the connection makes the relay end the peer if it still runs.
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_line(const std::string& line) { send_line("IN " + line); }

  // The next line of the peer that starts with `prefix` (others are
  // skipped), without the prefix; nullopt when none comes within `limit` or
  // the peer closed its stdout.
  std::optional<std::string> read_line(const std::string& prefix, std::chrono::milliseconds limit) {
    for (;;) {
      auto line = next_relay_line(limit);
      if (!line || *line == "CLOSED") return std::nullopt;
      if (line->rfind("OUT " + prefix, 0) == 0) return line->substr(4 + prefix.size());
    }
  }

  void signal(int sig) { send_line("SIGNAL " + std::to_string(sig)); }

  // Waits for the peer to end; its status as waitpid gives it.
  int wait() {
    send_line("WAIT");
    for (;;) {
      auto line = next_relay_line(std::chrono::seconds(60));
      if (!line) throw std::runtime_error("the peer relay gave no exit status");
      if (line->rfind("EXIT ", 0) == 0) return std::atoi(line->c_str() + 5);
    }
  }

 private:
  void send_line(const std::string& line) {
    const std::string text = line + "\n";
    if (::send(socket_, text.data(), static_cast<int>(text.size()), 0) !=
        static_cast<int>(text.size())) {
      throw std::runtime_error("cannot write to the peer relay");
    }
  }

  std::optional<std::string> next_relay_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      WSAPOLLFD p{socket_, POLLRDNORM, 0};
      if (WSAPoll(&p, 1, static_cast<INT>(left.count())) <= 0) continue;
      char chunk[4096];
      const int n = ::recv(socket_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  SOCKET socket_ = INVALID_SOCKET;
  std::string buffer_;
};

}  // namespace kvd::testing
