/*
 * Claims the loopback port through Winsock and keeps the socket open as the sign that a copy is
 * running. acquire either returns a guard that owns the socket or closes it and returns nullopt.
 * Moves and release keep to one owner for each socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#include "net/winsock.hpp"
#include "shell/instance_guard.hpp"

namespace kvd {

std::optional<InstanceGuard> InstanceGuard::acquire(std::uint16_t port) {
  // Winsock must be initialised in the process before any socket can be created.
  net::ensure_winsock();
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  // Without it a program that sets SO_REUSEADDR could bind the same port
  // beside us, and a second copy would not notice the first.
  BOOL exclusive = TRUE;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The option has to be set before bind, which it governs. No guard owns s yet, so a failure of
  // any of the three steps has to close it here.
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 128) != 0) {
    closesocket(s);
    return std::nullopt;
  }
  return InstanceGuard(static_cast<net::NativeSocket>(s));
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, net::NO_SOCKET)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, net::NO_SOCKET);
  }
  return *this;
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
  if (fd_ != net::NO_SOCKET) closesocket(static_cast<SOCKET>(std::exchange(fd_, net::NO_SOCKET)));
}

}  // namespace kvd
