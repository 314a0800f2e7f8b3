/*
 * Uses a listening loopback socket as the lock between running copies. acquire binds it and hands
 * the descriptor to a guard, its only owner. Moving passes that ownership on, and release, which
 * the destructor also calls, closes the descriptor and so gives the port up.
 */
#include "shell/instance_guard.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kvd {

std::optional<InstanceGuard> InstanceGuard::acquire(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // a literal: no name lookup
  addrinfo* found = nullptr;
  if (getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  std::optional<InstanceGuard> guard;
  // Stops at the first address that can be bound and listened on; if none can, guard stays empty
  // and the caller gets nullopt.
  for (addrinfo* a = found; a != nullptr && !guard; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
      guard = InstanceGuard(fd);
    } else {
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  return guard;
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
  // fd_ is cleared as its value is taken, so a second release closes nothing.
  if (fd_ != net::NO_SOCKET) ::close(std::exchange(fd_, net::NO_SOCKET));
}

}  // namespace kvd
