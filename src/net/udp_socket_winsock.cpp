#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which it needs
#include <mswsock.h>

#include <mutex>
#include <utility>

#include "net/udp_socket.hpp"
#include "net/winsock.hpp"
#include "net/winsock_receive.hpp"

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

SOCKET native(NativeSocket fd) { return static_cast<SOCKET>(fd); }

// Winsock keeps its own error number.
OsError last_socket_error() { return OsError{WSAGetLastError()}; }

constexpr DWORD SOCKET_FLAGS = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;

// Windows reports an ICMP "port unreachable" for an earlier send as
// WSAECONNRESET on the next receive of a UDP socket, which would end any
// receive loop; it is off unless asked for with report_send_errors.
Result<void, OsError> set_connection_reset_reports(NativeSocket fd, bool on) {
  BOOL value = on ? TRUE : FALSE;
  DWORD returned = 0;
  if (WSAIoctl(native(fd), SIO_UDP_CONNRESET, &value, sizeof value, nullptr, 0, &returned, nullptr,
               nullptr) == SOCKET_ERROR) {
    return last_socket_error();
  }
  return {};
}

}  // namespace

bool is_unreachable(const OsError& error) {
  switch (error.code) {
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETDOWN:
      return true;
    default:
      return false;
  }
}

ReceiveErrorOutcome classify_receive_error(int wsa_error, bool reports_send_errors) {
  using Action = ReceiveErrorOutcome::Action;
  switch (wsa_error) {
    case WSAEINTR:
      return {Action::Retry};
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return {Action::TimedOut};
    case WSAEMSGSIZE:
      return {Action::TooLong};
    case WSAECONNRESET:
      // Left on by the system only where it was asked for; should one come
      // anyway it says nothing about the datagram now being waited for.
      return {reports_send_errors ? Action::Failed : Action::Retry};
    default:
      return {Action::Failed};
  }
}

void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Result<UdpSocket, OsError> UdpSocket::bind(Ipv4Endpoint local) {
  ensure_winsock();
  // Not inherited by programs this one starts (the updater's installer).
  // Overlapped-capable, as socket() makes them: SO_RCVTIMEO acts only on
  // such sockets under Wine (a blocking receive on any other waits for ever).
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, SOCKET_FLAGS);
  if (s == INVALID_SOCKET) return last_socket_error();
  UdpSocket socket(static_cast<NativeSocket>(s));
  // Another program binding the same port must not share or steal it.
  BOOL exclusive = TRUE;
  (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive);
  const sockaddr_in addr = to_sockaddr(local);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    return last_socket_error();
  }
  (void)set_connection_reset_reports(socket.fd_, false);
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, NO_SOCKET)), reports_send_errors_(other.reports_send_errors_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, NO_SOCKET);
    reports_send_errors_ = other.reports_send_errors_;
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ != NO_SOCKET) ::closesocket(native(std::exchange(fd_, NO_SOCKET)));
}

Result<void, OsError> UdpSocket::set_receive_timeout(
    std::optional<std::chrono::milliseconds> timeout) {
  // Milliseconds as a DWORD; 0 means no time-out, so the shortest wait is 1 ms.
  DWORD ms = 0;
  if (timeout) {
    const auto count = timeout->count();
    ms = count < 1 ? 1 : count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(count);
  }
  if (setsockopt(native(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                 sizeof ms) == SOCKET_ERROR) {
    return last_socket_error();
  }
  return {};
}

Result<void, OsError> UdpSocket::report_send_errors() {
  auto error = set_connection_reset_reports(fd_, true);
  if (error.ok()) reports_send_errors_ = true;
  return error;
}

Result<Arrival, OsError> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_in addr{};
    int len = sizeof addr;
    const int n =
        ::recvfrom(native(fd_), reinterpret_cast<char*>(buffer.data()),
                   static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&addr), &len);
    if (n != SOCKET_ERROR) {
      return Arrival{Arrival::Kind::Datagram, static_cast<std::size_t>(n), from_sockaddr(addr)};
    }
    const int error = WSAGetLastError();
    switch (classify_receive_error(error, reports_send_errors_).action) {
      case ReceiveErrorOutcome::Action::Retry:
        continue;
      case ReceiveErrorOutcome::Action::TimedOut:
        return Arrival{Arrival::Kind::TimedOut, 0, {}};
      case ReceiveErrorOutcome::Action::TooLong:
        // Windows fills the buffer and drops the rest; the sender is known.
        return Arrival{Arrival::Kind::TooLong, 0, from_sockaddr(addr)};
      case ReceiveErrorOutcome::Action::Failed:
        return OsError{error};
    }
  }
}

// Windows keeps no error queue: each refusal is reported once by receive.
void UdpSocket::drain_error_queue() {}

Result<void, OsError> UdpSocket::send_to(std::span<const std::uint8_t> bytes, Ipv4Endpoint to) {
  const sockaddr_in addr = to_sockaddr(to);
  for (;;) {
    const int n = ::sendto(native(fd_), reinterpret_cast<const char*>(bytes.data()),
                           static_cast<int>(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n != SOCKET_ERROR) return {};
    if (WSAGetLastError() != WSAEINTR) return last_socket_error();
  }
}

Result<UdpSocket, OsError> UdpSocket::duplicate() const {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(native(fd_), GetCurrentProcessId(), &info) == SOCKET_ERROR) {
    return last_socket_error();
  }
  const SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              SOCKET_FLAGS);
  if (s == INVALID_SOCKET) return last_socket_error();
  UdpSocket copy(static_cast<NativeSocket>(s));
  copy.reports_send_errors_ = reports_send_errors_;
  return copy;
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(native(fd_), reinterpret_cast<sockaddr*>(&addr), &len) == SOCKET_ERROR) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace kvd::net
