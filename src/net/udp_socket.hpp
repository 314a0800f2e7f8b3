#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "net/ipv4.hpp"
#include "net/native_socket.hpp"
#include "net/os_error.hpp"

namespace kvd::net {

struct ReceiveResult {
  enum class Kind {
    Datagram,  // `size` bytes from `from` are in the buffer (0 for an empty datagram)
    TimedOut,  // the receive time-out passed with nothing to read
    TooLong,   // a datagram from `from` did not fit the buffer; it was dropped unread
    Failed,    // the system reported `error`
  };
  Kind kind = Kind::Failed;
  std::size_t size = 0;
  Ipv4Endpoint from;
  OsError error;
};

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

  // With a time-out a receive gives TimedOut when nothing came in that long;
  // without one it waits for ever. A duplicate shares the setting.
  Result<void, OsError> set_receive_timeout(std::optional<std::chrono::milliseconds> timeout);

  // Makes a later receive fail with the error the system learnt about an
  // earlier send (ECONNREFUSED on Linux, WSAECONNRESET on Windows, when the
  // peer's port was closed). Without it such errors are not reported: Linux
  // reports them on an unconnected socket only with IP_RECVERR, and Windows'
  // own default (reporting) is turned off when the socket is made.
  Result<void, OsError> report_send_errors();

  ReceiveResult receive(std::span<std::uint8_t> buffer);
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
