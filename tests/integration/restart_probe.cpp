// Stands in for a newly installed build: says how it was started and whether
// the single-instance port 9209 on 127.0.0.1 is free for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  std::printf("probe: started as %s%s%s\n", argv[0], argc > 1 ? " " : "", argc > 1 ? argv[1] : "");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(9209);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(fd, 128) == 0) {
    std::printf("probe: guard port free\n");
  } else {
    std::printf("probe: guard port busy: %s\n", std::strerror(errno));
  }
  return 0;
}
