/*
 * Exercises install_executable() and restart_executable() on real files and descriptors, comparing
 * failure texts word for word. The install tests put an old build in a temporary folder, install a
 * new one over it, then check the contents and that no staged file stays behind. The read-only
 * case runs in a forked child that reports through a pipe, since it changes its mounts. The
 * restart tests use only restarts that fail, because a successful exec would replace the test
 * program itself.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "update/restart.hpp"

namespace kvd {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both builds are 25 bytes long, so a comparison of sizes could not tell them apart; the tests
// compare contents.
const std::string OLD_BUILD = "#!/bin/sh\necho old build\n";
const std::string NEW_BUILD = "#!/bin/sh\necho new build\n";

// Counts the direct entries, hidden ones and subfolders included, so a forgotten staging folder
// shows up as one more.
int file_count(const TempDir& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  return n;
}

TEST(Install, ReplacesTheExecutableWithAnExecutableFileAndLeavesNothingElse) {
  TempDir dir;
  const std::string target = dir / "korvanda";
  write_file(target, OLD_BUILD, false);

  ASSERT_TRUE(install_executable(target, NEW_BUILD).ok());

  EXPECT_EQ(read_file(target), NEW_BUILD);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0755
  // lets everyone read and run the file, and only the owner write it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(file_count(dir), 1);
}

TEST(Install, AProgramRunningTheOldFileKeepsItsOldFile) {
  // The rename swaps the name only: an open handle (as the running program's
  // own mapping) still sees every byte of the old build.
  TempDir dir;
  const std::string target = dir / "korvanda";
  write_file(target, OLD_BUILD, true);
  // Opened before the install, so the descriptor is tied to the old file itself and not to its
  // name.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(install_executable(target, NEW_BUILD).ok());

  // Eight bytes more than the old build, 33 in all, so that extra content would be noticed too. A
  // correct read stops at 25.
  std::string seen(OLD_BUILD.size() + 8, '\0');
  const ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
  ::close(fd);
  // A failed read gives -1, which would turn into a huge size in the resize below.
  ASSERT_GE(n, 0);
  // Cuts off the unused zero bytes, which would otherwise make the comparison fail.
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, OLD_BUILD);
  EXPECT_EQ(read_file(target), NEW_BUILD);
}

TEST(Install, FailsClearlyWhenThereIsNothingToReplace) {
  TempDir dir;
  // The folder is still empty, so the install must fail and not create the program as a new file.
  const auto missing = install_executable(dir / "korvanda", NEW_BUILD);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().description, "cannot install over " + (dir / "korvanda") +
                                               ": No such file or directory (os error 2)");

  // Here the target is the folder itself: it exists, but is not a file that can be replaced.
  const auto folder = install_executable(dir.path().string(), NEW_BUILD);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.failure().description,
            "cannot install over " + dir.path().string() + ": not a file");
  // Neither attempt may leave a staged file behind.
  EXPECT_EQ(file_count(dir), 0);
}

// The installed layout: the program in bin/, its window module in
// lib/korvanda/; both are replaced, and nothing else is left in either.
TEST(Install, ReplacesTheProgramAndItsWindowModuleTogether) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "lib/korvanda");
  const std::string program = dir / "bin/korvanda";
  const std::string module = dir / "lib/korvanda/korvanda-window.so";
  write_file(program, OLD_BUILD, true);
  write_file(module, "old module", false);

  const auto installed = install_executable(program, NEW_BUILD, module, "new module");

  // The streamed text is evaluated only if the assertion fails, so failure() is not called on a
  // success.
  ASSERT_TRUE(installed.ok()) << installed.failure().description;
  EXPECT_EQ(read_file(program), NEW_BUILD);
  EXPECT_EQ(read_file(module), "new module");
  // The empty braces make a default directory_iterator, which is the end iterator; the distance is
  // thus the number of entries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "bin"), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "lib/korvanda"), {}), 1);
}

TEST(Install, AWindowModuleThatCannotBeInstalledLeavesTheProgramAlone) {
  TempDir dir;
  const std::string program = dir / "korvanda";
  write_file(program, OLD_BUILD, true);

  // The folder "gone" is never created, so the module cannot be installed although the program's
  // own path is fine.
  const auto installed =
      install_executable(program, NEW_BUILD, dir / "gone/korvanda-window.so", "new module");

  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.failure().description, "cannot install over " +
                                                 (dir / "gone/korvanda-window.so") +
                                                 ": No such file or directory (os error 2)");
  // Replacing the program first and stopping at the module would leave a new program with no
  // matching module.
  EXPECT_EQ(read_file(program), OLD_BUILD);
  EXPECT_EQ(file_count(dir), 1);
}

// The new program is looked at where it lies staged, in a folder only this
// user can enter, before it replaces anything; a refusal keeps the old one
// (and the old window module) and leaves nothing behind.
TEST(Install, TheStagedProgramIsCheckedInAPrivateFolderBeforeItReplacesAnything) {
  // Four rounds: with and without a module, each refused and accepted, every one in a fresh
  // folder.
  for (const bool with_module : {false, true}) {
    SCOPED_TRACE(with_module ? "with its window module" : "the program alone");
    for (const bool refused : {true, false}) {
      TempDir dir;
      const std::string target = dir / "korvanda";
      const std::string module = dir / "korvanda-window.so";
      write_file(target, OLD_BUILD, true);
      write_file(module, "old module", false);
      std::vector<std::string> seen;
      // Uses EXPECT and not ASSERT inside, since a failing ASSERT returns void and this lambda
      // returns a Result.
      const StagedProgramCheck check = [&](const std::string& staged) -> Result<void> {
        seen.push_back(staged);
        struct stat folder {};
        EXPECT_EQ(::stat(std::filesystem::path(staged).parent_path().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_EQ(read_file(staged), NEW_BUILD);
        EXPECT_EQ(read_file(target), OLD_BUILD) << "replaced before it was checked";
        // This text must come out of install_executable() unchanged, as is checked below.
        if (refused) return Failure{"it does not start"};
        return {};
      };

      const auto installed =
          with_module ? install_executable(target, NEW_BUILD, module, "new module", check)
                      : install_executable(target, NEW_BUILD, check);

      // One call even when a module is installed too, as only the program is checked. It is
      // asserted because seen[0] is read next.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_NE(seen[0], target);
      // The staged path is dir/folder/file, two levels down. Staying beside the target keeps it on
      // the same file system, which a rename needs.
      EXPECT_EQ(std::filesystem::path(seen[0]).parent_path().parent_path(), dir.path());
      if (refused) {
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.failure().description, "it does not start");
        EXPECT_EQ(read_file(target), OLD_BUILD);
        EXPECT_EQ(read_file(module), "old module");
      } else {
        ASSERT_TRUE(installed.ok()) << installed.failure().description;
        EXPECT_EQ(read_file(target), NEW_BUILD);
        // The old module is present in all rounds, so a program-only install is also shown to
        // leave it untouched.
        EXPECT_EQ(read_file(module), with_module ? "new module" : "old module");
      }
      // The two are the program and the module.
      EXPECT_EQ(file_count(dir), 2) << "a staged file or folder was left";
    }
  }
}

// The program's folder on a read-only file system: a tmpfs mounted read-only
// in a private mount namespace of a child process, so nothing outside sees it.
TEST(Install, FailsClearlyAndTouchesNothingInAReadOnlyLocation) {
  TempDir dir;
  const std::string folder = dir / "ro";
  std::filesystem::create_directory(folder);
  const std::string target = folder + "/korvanda";

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // A mount namespace belongs to the process, so the child takes the change and the test program
  // keeps its own mounts.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string report;
    // The order matters: first a namespace of its own, then all mounts made private so that
    // nothing spreads back, and only then the tmpfs. The first failure skips the rest.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) != 0) {
      report = "SETUP cannot make a private read-only mount (needs root)";
    } else {
      // Written while the tmpfs is still writable; the remount below then locks it.
      write_file(target, OLD_BUILD, true);
      if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        report = "SETUP cannot remount read-only";
      } else {
        const auto failure = install_executable(target, NEW_BUILD);
        report = failure.ok() ? "INSTALLED" : failure.failure().description;
        // Read in the child, because the parent cannot see this tmpfs. The report is the failure
        // text, a line break, then the target's content after the attempt.
        report += "\n" + read_file(target);
      }
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int exit_code = -1;
  // The read ends only once no write end is open, which is why the parent closes its own copy
  // first.
  const std::string report = testing::read_to_end_and_reap(pipe_fds[0], child, &exit_code);
  ASSERT_EQ(exit_code, 0);
  // Without the rights to mount, the case is skipped and not failed.
  if (report.starts_with("SETUP")) GTEST_SKIP() << report;

  EXPECT_EQ(report, "cannot write the update next to " + target +
                        ": Read-only file system (os error 30)\n" + OLD_BUILD);
}

// Every descriptor above stderr is marked, listed or not (a library's socket
// stands for those the program never hears of); none is closed.
TEST(Restart, AFailedExecKeepsTheGuardOpenButMarksEveryDescriptorCloseOnExec) {
  const int guard = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without SOCK_CLOEXEC
  const int unlisted = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(guard, 0);
  ASSERT_GE(unlisted, 0);
  // Both start unmarked, so a mark found later must come from the restart attempt.
  ASSERT_EQ(::fcntl(guard, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::fcntl(unlisted, F_GETFD) & FD_CLOEXEC, 0);
  TempDir dir;
  // Only the guard is listed; the other socket must be marked all the same.
  const int fds[] = {guard};

  // Nothing exists at this path, so the exec fails and the call returns with the process still
  // running.
  const Failure failure = restart_executable(dir / "gone", {}, fds);

  EXPECT_EQ(failure.description,
            "cannot restart " + (dir / "gone") + ": No such file or directory (os error 2)");
  for (const int fd : {guard, unlisted}) {
    const int flags = ::fcntl(fd, F_GETFD);
    // Needed before the next check: a closed descriptor gives -1, whose bits are all set and would
    // pass for a mark.
    EXPECT_GE(flags, 0) << fd << " must stay open when the restart fails";
    EXPECT_NE(flags & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_EQ(::fcntl(2, F_GETFD) & FD_CLOEXEC, 0) << "stderr goes on to the new program";
  ::close(guard);
  ::close(unlisted);
}

TEST(Restart, RefusesADescriptorThatIsNotOpen) {
  const int fds[] = {987654};
  // The program named here exists, so the bad descriptor has to be noticed before the exec;
  // otherwise the test program would be replaced and never report.
  const Failure failure = restart_executable("/bin/true", {}, fds);
  EXPECT_EQ(failure.description,
            "cannot restart: descriptor 987654: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace kvd
