#include "update/restart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net/os_error.hpp"

namespace kvd {

Failure restart_executable(const std::string& executable, const std::vector<std::string>& args,
                           std::span<const int> close_on_exec) {
  for (const int fd : close_on_exec) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      return Failure{"cannot restart: descriptor " + std::to_string(fd) + ": " +
                     net::OsError{errno}.text()};
    }
  }
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(executable);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return Failure{"cannot restart " + executable + ": " + net::OsError{errno}.text()};
}

}  // namespace kvd
