/*
 * Replaces an executable, alone or together with its window module, by staging the new files next
 * to their targets and renaming them into place. A program passes through StagedProgram::write,
 * then the optional check, then rename_over. The module gets a plain temporary file from
 * stage_beside and is renamed before the program, while a hard link holds on to the old module
 * until the program's rename has succeeded or failed. Failures travel back as results, and
 * destructors or the closing unlink calls clear away what was staged.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "base/file_replace.hpp"
#include "base/os_error.hpp"

namespace kvd {
namespace {

Result<void> fail(const std::string& what, int err) {
  return Failure{what + ": " + OsError{err}.text()};
}

// Gives a folder to which "/" and a new name can be added: "/opt/kv/app" gives "/opt/kv", "/app"
// gives "/", and a bare "app" gives ".", the current directory.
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
  // write may take fewer bytes than it was offered, so the view shrinks by what was taken and the
  // loop goes on with the rest. A call interrupted by a signal is repeated.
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
  // The umask narrows a mode given at creation but not one set by fchmod, so the file ends up with
  // exactly 0755.
  if (::fchmod(fd, 0755) != 0) return fail("cannot make " + path + " executable", errno);
  // The contents have to reach the disk before the caller renames the file; otherwise a crash
  // could leave the target's name on an incomplete program.
  if (::fsync(fd) != 0) return fail("cannot flush " + path + " to disk", errno);
  return {};
}

Result<void> check_target(const std::string& target) {
  // stat follows symbolic links, so a link to a regular file passes. A missing target fails here,
  // which means an install only ever replaces something that exists.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail("cannot install over " + target, errno);
  if (!S_ISREG(st.st_mode)) return Failure{"cannot install over " + target + ": not a file"};
  return {};
}

// Writes bytes to a new executable file in target's folder and returns its
// name; on failure nothing is left.
Result<std::string> stage_beside(const std::string& target, std::string_view bytes) {
  if (auto placed = check_target(target); !placed.ok()) return placed.failure();

  std::string temp = folder_of(target) + "/." + name_of(target) + ".update-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write the update next to " + target, errno).failure();

  Result<void> outcome = write_new_file(fd, temp, bytes);
  // close can still report a write error. It counts only when nothing failed earlier, so the first
  // reason is the one reported.
  if (::close(fd) != 0 && outcome.ok()) outcome = fail("cannot write the update to " + temp, errno);
  if (!outcome.ok()) {
    ::unlink(temp.c_str());
    return outcome.failure();
  }
  return temp;
}

// The new program, written into a folder of its own beside its target: only
// this user can reach into that folder, so what is run and renamed into place
// is exactly what was written. Both go with the object unless renamed.
class StagedProgram {
 public:
  StagedProgram() = default;
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;
  // The source is emptied explicitly, because its destructor would otherwise delete the staged
  // file and folder that the new object now owns.
  StagedProgram(StagedProgram&& other) noexcept
      : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}
  ~StagedProgram() {
    // The file goes first, since rmdir removes only an empty folder. An empty string marks a path
    // that was not created, was handed to another object or has been renamed.
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }

  static Result<StagedProgram> write(const std::string& target, std::string_view bytes) {
    if (auto placed = check_target(target); !placed.ok()) return placed.failure();
    StagedProgram staged;
    std::string folder = folder_of(target) + "/." + name_of(target) + ".update-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
      return fail("cannot write the update next to " + target, errno).failure();
    }
    // Recorded as soon as the folder exists, so that each return below lets the destructor remove
    // it. file_ likewise waits until open has succeeded.
    staged.folder_ = folder;
    const std::string file = folder + "/" + name_of(target);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) return fail("cannot write the update to " + file, errno).failure();
    staged.file_ = file;
    Result<void> outcome = write_new_file(fd, file, bytes);
    if (::close(fd) != 0 && outcome.ok())
      outcome = fail("cannot write the update to " + file, errno);
    if (!outcome.ok()) return outcome.failure();
    return staged;
  }

  const std::string& file() const { return file_; }

  // Renames the new program over target; the folder goes either way.
  Result<void> rename_over(const std::string& target) {
    if (const int error = rename_into_place(file_, target); error != 0) {
      return fail("cannot replace " + target, error);
    }
    // The staged name is gone after the rename. With file_ cleared, the destructor has just the
    // empty folder left to remove.
    file_.clear();
    return {};
  }

 private:
  std::string folder_;
  std::string file_;
};

}  // namespace

Result<std::string> running_executable_path() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Failure{"cannot locate the running program: " + OsError{errno}.text()};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // Linux appends " (deleted)", 10 characters, once the file has lost its name. "/opt/app
  // (deleted)" has 18 characters and is cut to the first 8, "/opt/app", for the message.
  if (path.ends_with(" (deleted)")) {
    return Failure{"the running program's file " + path.substr(0, path.size() - 10) +
                   " has been removed or replaced"};
  }
  return path;
}

Result<void> install_executable(const std::string& target, std::string_view bytes,
                                const StagedProgramCheck& check) {
  auto staged = StagedProgram::write(target, bytes);
  if (!staged.ok()) return staged.failure();
  if (check) {
    if (auto checked = check(staged.value().file()); !checked.ok()) return checked;
  }
  return staged.value().rename_over(target);
}

Result<void> install_executable(const std::string& target, std::string_view bytes,
                                const std::string& module_target, std::string_view module_bytes,
                                const StagedProgramCheck& check) {
  auto program = StagedProgram::write(target, bytes);
  if (!program.ok()) return program.failure();
  if (check) {
    // Returning here destroys the staged program. The module has not been written yet, so a
    // rejected program leaves nothing beside module_target.
    if (auto checked = check(program.value().file()); !checked.ok()) return checked;
  }
  auto module = stage_beside(module_target, module_bytes);
  if (!module.ok()) return module.failure();
  // A second name for the old module, to put it back if the program cannot
  // be replaced.
  const std::string previous = module.value() + ".previous";
  Result<void> outcome;
  // A hard link, unlike a rename, leaves module_target in place, so there is a module under that
  // name throughout.
  if (::link(module_target.c_str(), previous.c_str()) != 0) {
    outcome = fail("cannot keep the window module " + module_target, errno);
  } else if (const int error = rename_into_place(module.value(), module_target); error != 0) {
    outcome = fail("cannot replace " + module_target, error);
  } else if (auto replaced = program.value().rename_over(target); !replaced.ok()) {
    outcome = replaced;
    (void)rename_into_place(previous, module_target);
  }
  ::unlink(previous.c_str());
  // If the failure came before the module's rename, its staged file is still there and goes now.
  // After that rename the name no longer exists and the call changes nothing.
  if (!outcome.ok()) ::unlink(module.value().c_str());
  return outcome;
}

}  // namespace kvd
