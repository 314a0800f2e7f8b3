// The settings file on Linux: under the XDG config folder, replaced with
// mkostemp, fsync and rename.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/settings_file.hpp"
#include "base/environment.hpp"
#include "base/file_replace.hpp"
#include "base/os_error.hpp"

namespace kvd {
namespace {

Failure os_failure(const std::string& what, int error) {
  return Failure{what + " (" + OsError{error}.text() + ")"};
}

// Writes the whole of bytes to the new file and flushes it to disk.
Result<void> fill(int fd, std::string_view bytes) {
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n < 0) return os_failure("no new file can be written beside it", errno);
  if (static_cast<std::size_t>(n) != bytes.size()) {
    return Failure{"the new file was cut short (" + std::to_string(n) + " of " +
                   std::to_string(bytes.size()) + " bytes)"};
  }
  if (::fsync(fd) != 0) return os_failure("the new file cannot be flushed to disk", errno);
  return {};
}

}  // namespace

Result<std::filesystem::path> settings_file_path() {
  Result<std::string> path = xdg_settings_path(environment_variable);
  if (!path.ok()) return path.failure();
  return std::filesystem::path(path.value());
}

Result<void> replace_file_contents(const std::filesystem::path& file, std::string_view bytes) {
  // A hidden name of its own in the same folder: the rename stays within one
  // file system and so happens in one step.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp makes the file readable and writable by its owner only (0600),
  // which the phone key in it needs.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_failure("no new file can be written beside it", errno);
  Result<void> filled = fill(fd, bytes);
  if (::close(fd) != 0 && filled.ok())
    filled = os_failure("no new file can be written beside it", errno);
  if (!filled.ok()) {
    ::unlink(temp.c_str());
    return filled;
  }
  if (const int error = rename_into_place(temp, file.string()); error != 0) {
    return os_failure("the new file cannot take its place", error);
  }
  return {};
}

}  // namespace kvd
