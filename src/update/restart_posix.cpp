#include "update/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.hpp"

namespace kvd {

namespace {

bool mark_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Marks every descriptor above stderr close-on-exec: the ones the program
// opened without the flag (Boost.Asio's sockets, libraries' own) would
// otherwise live on in the new program, a page's connection among them, which
// then never closes. They are marked, not closed, so a failed exec leaves
// this process as it was.
void mark_all_close_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: walk the open descriptors.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
        mark_close_on_exec(static_cast<int>(fd));
      }
    }
    ::closedir(dir);
    return;
  }
  // No /proc: every number the descriptor limit allows.
  rlimit limit{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) mark_close_on_exec(static_cast<int>(fd));
}

}  // namespace

Failure restart_executable(const std::string& executable, const std::vector<std::string>& args,
                           std::span<const int> close_on_exec) {
  for (const int fd : close_on_exec) {
    if (!mark_close_on_exec(fd)) {
      return Failure{"cannot restart: descriptor " + std::to_string(fd) + ": " +
                     OsError{errno}.text()};
    }
  }
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(executable);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  mark_all_close_on_exec();
  ::execv(executable.c_str(), argv.data());
  return Failure{"cannot restart " + executable + ": " + OsError{errno}.text()};
}

}  // namespace kvd
