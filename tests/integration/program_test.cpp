/*
 * Starts the real program as a child process and checks what a script would see of it: stdout,
 * stderr and exit code. Program spawns the child with both streams on pipes, its read helpers take
 * text from them under a time limit, and wait_exit() reaps the child. A test that needs a running
 * copy waits for that copy's page line before it starts another or sends a signal. The copies
 * compete for one guard port, so one left running would make the next test's copy refuse to start.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "foreign_listener.hpp"
#include "shell/instance_guard.hpp"

extern char** environ;

namespace kvd {
namespace {

using namespace std::chrono_literals;

// The program under test, started with its stdout and stderr on pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // argv wants writable char pointers. args was taken by value, so its strings can supply them
    // and outlive the spawn call; the closing null pointer ends the list.
    std::vector<char*> argv{const_cast<char*>(KVD_TEST_PROGRAM)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KVD_TEST_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends. While it held them, the pipes would not reach end of
    // file after the child's exit, and all_stdout() and all_stderr() would wait out their 5 s.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // Both conditions guard the kill: a pid of -1 would address every process we may signal, and a
    // reaped pid may already belong to another process. The waitpid after it leaves no zombie
    // behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Everything the program writes to fd until it closes it or the time is up.
  std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit = 20s) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(text) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline again even when the program
      // writes nothing.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      // Zero is end of file: the last write end was closed, normally by the program's exit.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  std::string first_stdout_line() {
    // What is read here has left the pipe, so a later all_stdout() does not return it again. If no
    // newline came in time, the partial text is returned.
    std::string out = read_until(out_, [](const std::string& t) { return t.find('\n') != t.npos; });
    return out.substr(0, out.find('\n'));
  }
  std::string all_stdout() {
    // The condition never holds, so this ends at end of file or after 5 s. Call it after
    // wait_exit(), when the end of file is already there.
    return read_until(
        out_, [](const std::string&) { return false; }, 5s);
  }
  // stderr up to the first line that matches, or all of it when none did in time.
  std::string stderr_until_line(const std::regex& line) {
    return read_until(err_, [&line](const std::string& t) { return std::regex_search(t, line); });
  }
  std::string all_stderr() {
    return read_until(
        err_, [](const std::string&) { return false; }, 5s);
  }

  // The exit code, or -1 when it had to be killed after the time limit.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      // Succeeds once per child: after the reaping there is nothing left to wait for. Nothing
      // drains the pipes meanwhile, so the output has to fit their buffers.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by signal is told apart as a shell does it: an unhandled SIGTERM (15) gives 143,
        // which cannot pass for the clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    // exited_ is still false here, so the destructor does the killing.
    return -1;
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

const std::regex PAGE_LINE(R"(Korvanda page: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))");

TEST(Program, PrintsItsPageLineAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    Program first({"--no-window"});
    const std::string line = first.first_stdout_line();
    EXPECT_TRUE(std::regex_match(line, PAGE_LINE)) << line;
    // Without a window the engine's log lines also go to stderr, each with its time.
    const std::regex timed_log_line(R"((^|\n)[0-2]\d:[0-5]\d:[0-6]\d test program started\n)");
    // The pattern ends in a newline, so a line that has arrived in part does not match yet.
    const std::string err = first.stderr_until_line(timed_log_line);
    EXPECT_TRUE(std::regex_search(err, timed_log_line)) << err;
    first.signal(sig);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(first.all_stdout(), "") << "the page line is the only stdout line";
  }
}

TEST(Program, SecondCopyRefusesQuietlyWithExitZero) {
  Program first({"--no-window"});
  ASSERT_TRUE(std::regex_match(first.first_stdout_line(), PAGE_LINE));

  Program second({"--no-window"});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.all_stdout(), "");
  // Compared whole: the refusal is this one line and nothing else.
  EXPECT_EQ(second.all_stderr(), std::string(ALREADY_RUNNING_TEXT) + "\n");

  // The first copy is undisturbed and, once gone, frees the port.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  // wait_exit() has reaped the first copy, so its sockets are closed before the third one tries
  // the port.
  Program third({"--no-window"});
  EXPECT_TRUE(std::regex_match(third.first_stdout_line(), PAGE_LINE));
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
}

TEST(Program, AForeignListenerOnTheGuardPortAlsoRefuses) {
  testing::ForeignListener other(INSTANCE_GUARD_PORT);
  ASSERT_TRUE(other.listening());

  Program program({"--no-window"});
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(program.all_stdout(), "");
  // The leading colons matter: inside kvd, plain testing:: means kvd::testing, where
  // ForeignListener lives, not GoogleTest's namespace.
  EXPECT_THAT(program.all_stderr(), ::testing::HasSubstr("Korvanda is already running."));
}

TEST(Program, HelpAndVersionAnswerEvenWhileACopyRuns) {
  Program first({"--no-window"});
  ASSERT_TRUE(std::regex_match(first.first_stdout_line(), PAGE_LINE));
  {
    Program version({"--version"});
    EXPECT_EQ(version.wait_exit(), 0);
    EXPECT_EQ(version.all_stdout(), std::string("Korvanda ") + KVD_VERSION + "\n");
    Program help({"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    const std::string text = help.all_stdout();
    // rfind with position 0 can match at the very start alone, so 0 means "begins with".
    EXPECT_EQ(text.rfind("usage: korvanda [--no-window | --help | --version]\n", 0), 0u) << text;
    EXPECT_THAT(text, ::testing::HasSubstr("--no-window"));
  }
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(Program, RejectsBadSettingValuesWithTheReasonAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--output-mode", "loud"},
       "korvanda: --output-mode must be single, mpe or mts, not 'loud'\n"},
      {{"--no-window", "--output-mode"},
       "korvanda: --output-mode needs a value: single, mpe or mts\n"},
      {{"--flat-cents", "0"},
       "korvanda: --flat-cents must be a whole number from 1 to 99, not '0'\n"},
      {{"--flat-cents=half"},
       "korvanda: --flat-cents must be a whole number from 1 to 99, not 'half'\n"},
  };
  // Exit code 2 marks a usage error. The reason must open stderr, with the usage after it.
  for (const Case& c : cases) {
    Program program(c.args);
    EXPECT_EQ(program.wait_exit(), 2) << c.reason;
    EXPECT_EQ(program.all_stdout(), "");
    const std::string err = program.all_stderr();
    EXPECT_EQ(err.rfind(c.reason, 0), 0u) << err;
    EXPECT_THAT(err, ::testing::HasSubstr("[--output-mode single|mpe|mts] [--flat-cents N]\n"));
  }
}

TEST(Program, StartsWithSettingValuesAndItsHelpNamesThem) {
  // Mixes both spellings, a value as its own argument and one after an equals sign, with
  // --no-window between them.
  Program program({"--output-mode", "mts", "--no-window", "--flat-cents=30"});
  EXPECT_TRUE(std::regex_match(program.first_stdout_line(), PAGE_LINE));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);

  Program help({"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  const std::string text = help.all_stdout();
  for (const char* option : {"--output-mode MODE", "--flat-cents N", "settings.json"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(option));
  }
}

TEST(Program, RejectsUnknownArguments) {
  Program program({"--frobnicate"});
  EXPECT_EQ(program.wait_exit(), 2);
}

}  // namespace
}  // namespace kvd
