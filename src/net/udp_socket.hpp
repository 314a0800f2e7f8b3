#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "net/ipv4.hpp"
#include "net/native_socket.hpp"

namespace kvd::net {

// What a receive that did not fail found.
struct Arrival {
  enum class Kind {
    Datagram,  // `size` bytes from `from` are in the buffer (0 for an empty datagram)
    TimedOut,  // the receive time-out passed with nothing to read
    TooLong,   // a datagram from `from` did not fit the buffer; it was dropped unread
  };
  Kind kind = Kind::TimedOut;
  std::size_t size = 0;
  Ipv4Endpoint from;
};

// The datagram a receive got; null for a time-out, a datagram too long for
// the buffer, or the system's error.
inline const Arrival* datagram_of(const Result<Arrival, OsError>& received) {
  if (!received.ok() || received.value().kind != Arrival::Kind::Datagram) return nullptr;
  return &received.value();
}

// Whether the system says the far host or its network cannot be reached just
// now (no route to it, an ICMP host or network unreachable): a passing state,
// unlike a datagram refused by the host itself.
bool is_unreachable(const OsError& error);

// One blocking IPv4 UDP socket. Owns its descriptor; moving hands it on.
class UdpSocket {
 public:
  // Binds a new socket to `local` (address IPV4_ANY for every interface).
  static Result<UdpSocket, OsError> bind(Ipv4Endpoint local);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // With a time-out a receive finds TimedOut when nothing came in that long;
  // without one it waits for ever. A duplicate shares the setting.
  Result<void, OsError> set_receive_timeout(std::optional<std::chrono::milliseconds> timeout);

  // Makes a later receive fail with the error the system learnt about an
  // earlier send (ECONNREFUSED on Linux, WSAECONNRESET on Windows, when the
  // peer's port was closed). Without it such errors are not reported: Linux
  // reports them on an unconnected socket only with IP_RECVERR, and Windows'
  // own default (reporting) is turned off when the socket is made.
  Result<void, OsError> report_send_errors();

  // Never allocates: the socket's threads receive on their hot path.
  Result<Arrival, OsError> receive(std::span<std::uint8_t> buffer);
  Result<void, OsError> send_to(std::span<const std::uint8_t> bytes, Ipv4Endpoint to);

  // A second handle on the same socket, for a second thread.
  Result<UdpSocket, OsError> duplicate() const;

  std::uint16_t local_port() const;
  void close();

 private:
  explicit UdpSocket(NativeSocket fd) : fd_(fd) {}
  void drain_error_queue();

  NativeSocket fd_ = NO_SOCKET;
  bool reports_send_errors_ = false;
};

}  // namespace kvd::net
