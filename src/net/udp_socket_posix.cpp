/*
 * Implements the UDP socket over the POSIX calls, swapping addresses between host and network byte
 * order on the way in and out. bind puts a new descriptor in a UdpSocket, which closes it when
 * destroyed or assigned over; -1 marks a socket holding none. receive sorts what recvfrom says
 * into a datagram, a time-out, one too long or an error. Once report_send_errors has succeeded, a
 * failed receive also empties the error queue.
 */
#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kvd::net {
namespace {

sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(endpoint.address);
  addr.sin_port = htons(endpoint.port);
  return addr;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& addr) {
  return Ipv4Endpoint{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

OsError last_socket_error() { return OsError{errno}; }

Result<void, OsError> check(int rc) {
  if (rc < 0) return last_socket_error();
  return {};
}

}  // namespace

bool is_unreachable(const OsError& error) {
  switch (error.code) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

Result<UdpSocket, OsError> UdpSocket::bind(Ipv4Endpoint local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_socket_error();
  // Owned from here on: when the bind below fails, the return closes the descriptor, after errno
  // has been read for the result.
  UdpSocket socket(fd);
  const sockaddr_in addr = to_sockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return last_socket_error();
  }
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), reports_send_errors_(other.reports_send_errors_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this check, assigning a socket to itself would close the descriptor it is to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    reports_send_errors_ = other.reports_send_errors_;
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  // Swapped for -1 as it is closed, so a second close or the destructor does nothing more.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void, OsError> UdpSocket::set_receive_timeout(
    std::optional<std::chrono::milliseconds> timeout) {
  // Stays zero when no time-out is given, which the system takes as waiting for ever.
  timeval tv{};
  if (timeout) {
    // Split into whole seconds and the rest: 1500 ms gives 1 s and 500000 µs.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    // A zero timeval would mean "no time-out"; the shortest wait is 1 µs.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  return check(::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

Result<void, OsError> UdpSocket::report_send_errors() {
  const int on = 1;
  auto error = check(::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on));
  if (error.ok()) reports_send_errors_ = true;
  return error;
}

Result<Arrival, OsError> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // MSG_TRUNC makes the call return the datagram's real length, so one that
    // did not fit is recognised instead of being handled cut short.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&addr), &len);
    if (n >= 0) {
      const auto size = static_cast<std::size_t>(n);
      // A 1500-byte datagram in a 1024-byte buffer returns 1500, so it counts as too long.
      if (size > buffer.size()) return Arrival{Arrival::Kind::TooLong, 0, from_sockaddr(addr)};
      return Arrival{Arrival::Kind::Datagram, size, from_sockaddr(addr)};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Arrival{Arrival::Kind::TimedOut, 0, {}};
    // Taken before draining, whose own recvmsg calls overwrite errno.
    const OsError error = last_socket_error();
    if (reports_send_errors_) drain_error_queue();
    return error;
  }
}

// With IP_RECVERR each refused send also leaves an entry on the socket's error
// queue; the error has been reported, so the entries are read and dropped to
// keep the queue from filling up.
void UdpSocket::drain_error_queue() {
  std::uint8_t data[64];
  std::uint8_t control[256];
  // Stops when the queue is empty, or after 64 entries so that a steady flow of errors cannot hold
  // up the receiver.
  for (int i = 0; i < 64; ++i) {
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
  }
}

Result<void, OsError> UdpSocket::send_to(std::span<const std::uint8_t> bytes, Ipv4Endpoint to) {
  const sockaddr_in addr = to_sockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n >= 0) return {};
    if (errno != EINTR) return last_socket_error();
  }
}

Result<UdpSocket, OsError> UdpSocket::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_socket_error();
  UdpSocket copy(fd);
  // The system's option belongs to the shared socket, but this flag to each object; the copy needs
  // it to drain the queue too.
  copy.reports_send_errors_ = reports_send_errors_;
  return copy;
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Asks the system, so a socket bound to port 0 tells the port it was given; 0 means the query
  // failed.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace kvd::net
