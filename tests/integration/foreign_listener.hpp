/*
 * Occupies a loopback TCP port with plain socket calls for the length of a scope; a failure in any
 * step shows only through listening(), to be checked before relying on the port being taken.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kvd::testing {

// Another program's TCP listener on 127.0.0.1:port, for as long as it lives.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The chain stops at the first failure, so bind never gets a negative descriptor.
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(fd_, 1) == 0;
  }
  ~ForeignListener() {
    if (fd_ >= 0) close(fd_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

}  // namespace kvd::testing
