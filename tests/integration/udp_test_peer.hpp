#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/udp_socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
// after winsock2.h
#include <windows.h>
#else
#include <cerrno>
#endif

namespace kvd::testing {

// The system's error numbers for a taken port and for a refused datagram.
#ifdef _WIN32
inline constexpr int ADDRESS_IN_USE = WSAEADDRINUSE;
inline constexpr int DATAGRAM_REFUSED = WSAECONNRESET;
#else
inline constexpr int ADDRESS_IN_USE = EADDRINUSE;
inline constexpr int DATAGRAM_REFUSED = ECONNREFUSED;
#endif

// Wine runs the Windows build's tests; it never reports a datagram refused
// by a closed port, which real Windows does, and a socket bound to a loopback
// address other than 127.0.0.1 sends from 127.0.0.1 (Wine binds it to the
// whole interface), so no second host can be played there.
inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr net::Ipv4Address LOOPBACK = net::IPV4_LOOPBACK;        // 127.0.0.1
inline constexpr net::Ipv4Address OTHER_HOST = net::IPV4_LOOPBACK + 1;  // 127.0.0.2

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Received {
  Bytes bytes;
  net::Ipv4Endpoint from;
};

// The far end of a test: a UDP socket on a loopback address inside the test's
// own network namespace.
class UdpTestPeer {
 public:
  explicit UdpTestPeer(std::uint16_t port = 0, net::Ipv4Address address = LOOPBACK)
      : socket_(bind_or_die({address, port})) {}

  std::uint16_t port() const { return socket_.local_port(); }

  void send(const Bytes& bytes, std::uint16_t to_port, net::Ipv4Address to = LOOPBACK) {
    ASSERT_TRUE(socket_.send_to(bytes, {to, to_port}).ok());
  }

  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<Received> receive(std::chrono::milliseconds wait = 3s) {
    (void)socket_.set_receive_timeout(wait);
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      const auto r = socket_.receive(buffer);
      if (const net::Arrival* datagram = net::datagram_of(r)) {
        return Received{Bytes(buffer.begin(), buffer.begin() + static_cast<long>(datagram->size)),
                        datagram->from};
      }
      if (r.ok() && r.value().kind == net::Arrival::Kind::TimedOut) return std::nullopt;
    }
  }

  // Nothing is waiting to be read right now.
  bool idle() { return !receive(1ms).has_value(); }

  net::UdpSocket& socket() { return socket_; }

 private:
  static net::UdpSocket bind_or_die(net::Ipv4Endpoint at) {
    auto bound = net::UdpSocket::bind(at);
    if (!bound.ok()) {
      ADD_FAILURE() << "bind " << at.port << ": " << bound.failure().text();
      std::abort();
    }
    return std::move(bound).value();
  }

  net::UdpSocket socket_;
};

// Polls `done` until it holds or `limit` passes; true when it held.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace kvd::testing
