// Stands in for a newly installed build: asked --version, it answers as
// build 1.2.0; started otherwise, it says how it was started, which
// descriptors above stderr it found open (none should have come over from the
// build it replaced) and whether the single-instance port 9209 on 127.0.0.1
// is free for it. It then stays until its stdin ends or gives a
// line, so that whatever it inherited stays open while the test looks.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// "none", or every descriptor above stderr with what it refers to.
std::string inherited_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::string("unknown: ") + std::strerror(errno);
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == ::dirfd(dir)) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
    found += (found.empty() ? "" : " ") + std::to_string(fd) + "=" + target;
  }
  ::closedir(dir);
  return found.empty() ? "none" : found;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked before it is installed, it answers as the build it stands for.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Korvanda %s\n", KVD_ANSWER_VERSION);
    return 0;
  }
  std::printf("probe: started as %s%s%s\n", argv[0], argc > 1 ? " " : "", argc > 1 ? argv[1] : "");
  std::printf("probe: inherited descriptors: %s\n", inherited_descriptors().c_str());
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
  std::fflush(stdout);
  char line[64];
  (void)::read(0, line, sizeof line);
  return 0;
}
