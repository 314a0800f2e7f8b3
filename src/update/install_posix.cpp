#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/file_replace.hpp"
#include "net/os_error.hpp"

namespace kvd {
namespace {

Result<void> fail(const std::string& what, int err) {
  return Failure{what + ": " + net::OsError{err}.text()};
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<void> write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the update to " + path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the new file beside target; the caller renames or removes it.
Result<void> write_new_file(int fd, const std::string& path, std::string_view bytes) {
  if (auto written = write_all(fd, bytes, path); !written.ok()) return written;
  if (::fchmod(fd, 0755) != 0) return fail("cannot make " + path + " executable", errno);
  if (::fsync(fd) != 0) return fail("cannot flush " + path + " to disk", errno);
  return {};
}

// Writes bytes to a new executable file in target's folder and returns its
// name; on failure nothing is left.
Result<std::string> stage_beside(const std::string& target, std::string_view bytes) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return fail("cannot install over " + target, errno).failure();
  if (!S_ISREG(st.st_mode)) return Failure{"cannot install over " + target + ": not a file"};

  std::string temp = folder_of(target) + "/." + name_of(target) + ".update-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write the update next to " + target, errno).failure();

  Result<void> outcome = write_new_file(fd, temp, bytes);
  if (::close(fd) != 0 && outcome.ok()) outcome = fail("cannot write the update to " + temp, errno);
  if (!outcome.ok()) {
    ::unlink(temp.c_str());
    return outcome.failure();
  }
  return temp;
}

}  // namespace

Result<std::string> running_executable_path() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Failure{"cannot locate the running program: " + net::OsError{errno}.text()};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) {
    return Failure{"the running program's file " + path.substr(0, path.size() - 10) +
                   " has been removed or replaced"};
  }
  return path;
}

Result<void> install_executable(const std::string& target, std::string_view bytes) {
  auto staged = stage_beside(target, bytes);
  if (!staged.ok()) return staged.failure();
  if (const int error = rename_into_place(staged.value(), target); error != 0) {
    return fail("cannot replace " + target, error);
  }
  return {};
}

Result<void> install_executable(const std::string& target, std::string_view bytes,
                                const std::string& module_target, std::string_view module_bytes) {
  auto program = stage_beside(target, bytes);
  if (!program.ok()) return program.failure();
  auto module = stage_beside(module_target, module_bytes);
  if (!module.ok()) {
    ::unlink(program.value().c_str());
    return module.failure();
  }
  // A second name for the old module, to put it back if the program cannot
  // be replaced.
  const std::string previous = module.value() + ".previous";
  Result<void> outcome;
  if (::link(module_target.c_str(), previous.c_str()) != 0) {
    outcome = fail("cannot keep the window module " + module_target, errno);
  } else if (const int error = rename_into_place(module.value(), module_target); error != 0) {
    outcome = fail("cannot replace " + module_target, error);
  } else if (const int error = rename_into_place(program.value(), target); error != 0) {
    outcome = fail("cannot replace " + target, error);
    (void)rename_into_place(previous, module_target);
  }
  ::unlink(previous.c_str());
  if (!outcome.ok()) {
    ::unlink(module.value().c_str());
    ::unlink(program.value().c_str());
  }
  return outcome;
}

}  // namespace kvd
