// The staged new build asked for its version, with shell scripts standing in
// for it: what it answers, how it ends, how long it takes, where it lies.
#include "update/new_build_start.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace kvd {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Whether this process has a child, running or not yet reaped; nothing is
// reaped by asking.
bool any_child_process() {
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by its owner, and WNOHANG keeps the call from
  // blocking on a running one. The call returns 0 as long as a child exists, even if none has
  // ended, and fails when there is none.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(NewBuildStart, OnlyTheOfferedVersionAnsweredInTimePasses) {
  const struct {
    const char* what;
    std::string script;
    std::string version;  // as the manifest writes it
    std::string failure;  // empty: it passes
  } cases[] = {
      {"the offered version, asked exactly --version",
       "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo 'Korvanda 1.2.0'", "1.2.0", ""},
      {"the manifest's leading v", "echo 'Korvanda 1.2.0'", "v1.2.0", ""},
      {"a line end from elsewhere", "printf 'Korvanda 1.2.0\\r\\n'", "1.2.0", ""},
      {"its input is empty, not waited for", "cat >/dev/null; echo 'Korvanda 1.2.0'", "1.2.0", ""},
      {"another version", "echo 'Korvanda 1.1.9'", "1.2.0",
       "it answered \"Korvanda 1.1.9\", not version 1.2.0"},
      {"a pre-release of it", "echo 'Korvanda 1.2.0-rc.1'", "1.2.0",
       "it answered \"Korvanda 1.2.0-rc.1\", not version 1.2.0"},
      {"another program's answer", "echo 'ls (GNU coreutils) 1.2.0'", "1.2.0",
       "it answered \"ls (GNU coreutils) 1.2.0\", not version 1.2.0"},
      {"nothing", "exit 0", "1.2.0", "it answered nothing, not version 1.2.0"},
      {"the answer on stderr only", "echo 'Korvanda 1.2.0' >&2", "1.2.0",
       "it answered nothing, not version 1.2.0"},
      {"the right answer, then a failure", "echo 'Korvanda 1.2.0'; exit 1", "1.2.0",
       "it ended with exit code 1"},
      {"the loader's complaint",
       "echo \"$0: error while loading shared libraries: libx.so.9: cannot open shared object "
       "file\" >&2; exit 127",
       "1.2.0",
       "it ended with exit code 127 (error while loading shared libraries: libx.so.9: cannot "
       "open shared object file)"},
      {"a crash", "echo 'Korvanda 1.2.0'; kill -SEGV $$", "1.2.0", "it was ended by signal 11"},
      {"control characters", "printf 'Korvanda\\0331.2.0\\n'", "1.2.0",
       "it answered \"Korvanda?1.2.0\", not version 1.2.0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string program = dir / "korvanda";
    write_file(program, "#!/bin/sh\n" + c.script + "\n", true);

    const Result<void> checked = check_new_build_starts(program, c.version, 5s);

    if (c.failure.empty()) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.failure().description;
    } else {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.failure().description, c.failure) << c.what;
    }
    // Holds for passing and failing rows alike: the check may not return before its child is
    // reaped. The question covers the whole test process, so no other child may be running here.
    EXPECT_FALSE(any_child_process()) << c.what;
  }
}

// Past the limit the program is killed and reaped, whether it still writes,
// keeps quiet, or closed its output and lingers.
TEST(NewBuildStart, AProgramThatOverrunsTheLimitIsKilledAndReaped) {
  // With exec the shell is replaced by sleep or cat, so the process that was started is the one
  // that overruns, and killing it leaves no grandchild behind.
  const struct {
    const char* what;
    std::string script;
  } cases[] = {
      {"waits", "exec sleep 60"},
      {"closes its output and waits", "exec >&- 2>&-; exec sleep 60"},
      {"writes without end", "exec cat /dev/zero"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string program = dir / "korvanda";
    write_file(program, "#!/bin/sh\n" + c.script + "\n", true);
    const auto started = std::chrono::steady_clock::now();

    // The limit is short to keep the test quick, and the failure text repeats it in milliseconds.
    const Result<void> checked = check_new_build_starts(program, "1.2.0", 200ms);

    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.failure().description, "no answer to --version within 200 ms") << c.what;
    // Ten seconds lies far above the 200 ms limit, to allow for a slow machine, and far below the
    // 60 seconds of the sleeping scripts, so waiting for a script to end by itself would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    EXPECT_FALSE(any_child_process()) << c.what << ": left running or unreaped";
  }
}

TEST(NewBuildStart, ALongAnswerIsCutShortInTheFailure) {
  TempDir dir;
  const std::string program = dir / "korvanda";
  // Writes 100000 times the letter x without a line end, by turning zero bytes into x. The script
  // ends normally within the limit, so the answer itself is judged, not the time or the exit code.
  write_file(program, "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\n", true);

  const Result<void> checked = check_new_build_starts(program, "1.2.0", 5s);

  ASSERT_FALSE(checked.ok());
  // The first 200 characters are quoted and three dots mark the cut, so a huge answer cannot flood
  // the message.
  EXPECT_EQ(checked.failure().description,
            "it answered \"" + std::string(200, 'x') + "...\", not version 1.2.0");
}

// Only a place no other user can change is run from: its own folder closed
// to others, the folders above it closed or sticky.
TEST(NewBuildStart, RunsNothingFromAPlaceOthersCanChange) {
  namespace fs = std::filesystem;
  // Modes are octal, and the leading 1 in 01777 is the sticky bit. In a sticky folder others
  // cannot rename or remove what they do not own, which is enough for the folder above. It is not
  // enough for the program's own folder, where others could still add files beside it. The two
  // last rows vary the file's mode inside folders that pass.
  const struct {
    const char* what;
    fs::perms folder;  // of the program
    fs::perms above;   // the folder above that
    fs::perms file;
    std::string failure;  // after "refusing to run <program>: "; empty: it runs
  } cases[] = {
      {"a private folder", fs::perms(0700), fs::perms(0755), fs::perms(0755), ""},
      {"a folder others can write", fs::perms(0777), fs::perms(0755), fs::perms(0755),
       "other users can write to {folder}"},
      {"a folder its group can write", fs::perms(0770), fs::perms(0755), fs::perms(0755),
       "other users can write to {folder}"},
      {"a sticky folder others can write", fs::perms(01777), fs::perms(0755), fs::perms(0755),
       "other users can write to {folder}"},
      {"a folder above others can write", fs::perms(0700), fs::perms(0777), fs::perms(0755),
       "other users can write to {above}"},
      {"a sticky folder above", fs::perms(0700), fs::perms(01777), fs::perms(0755), ""},
      {"a file others can write", fs::perms(0700), fs::perms(0755), fs::perms(0757),
       "other users can change it"},
      {"a file nobody may run", fs::perms(0700), fs::perms(0755), fs::perms(0644), ""},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the modes set for one row from affecting the next.
    TempDir dir;
    const std::string above = dir / "above";
    const std::string folder = above + "/staged";
    const std::string program = folder + "/korvanda";
    fs::create_directories(folder);
    write_file(program, "#!/bin/sh\necho 'Korvanda 1.2.0'\n", true);
    // The modes are set explicitly after everything is created, because the modes given at
    // creation are reduced by the process's umask and the group and other write bits could be
    // missing.
    fs::permissions(program, c.file);
    fs::permissions(folder, c.folder);
    fs::permissions(above, c.above);

    const Result<void> checked = check_new_build_starts(program, "1.2.0", 5s);

    // The real paths exist only once the temporary folder does, so the table holds placeholders
    // that are filled in here; 8 and 7 are the lengths of {folder} and {above}.
    std::string failure = c.failure;
    if (const auto at = failure.find("{folder}"); at != std::string::npos) {
      failure.replace(at, 8, folder);
    }
    if (const auto at = failure.find("{above}"); at != std::string::npos) {
      failure.replace(at, 7, above);
    }
    // Mode 0644 has no execute bit for the owner. Such a file passes the check of its place, and
    // the refusal then comes from the system when it is started.
    const bool runnable = (c.file & fs::perms::owner_exec) != fs::perms::none;
    if (failure.empty() && runnable) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.failure().description;
    } else if (failure.empty()) {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.failure().description, "cannot run it: Permission denied (os error 13)")
          << c.what;
    } else {
      // The refusal names the program and then the folder or file at fault, so the text also shows
      // which of the places was found open to others.
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.failure().description, "refusing to run " + program + ": " + failure)
          << c.what;
    }
  }
}

}  // namespace
}  // namespace kvd
