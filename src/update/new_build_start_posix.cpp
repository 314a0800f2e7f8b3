#include "update/new_build_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/os_error.hpp"
#include "update/semantic_version.hpp"

extern char** environ;

namespace kvd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What is kept of each of the program's streams; "Korvanda 1.2.0\n" needs 15
// bytes, a loader's complaint a few hundred.
constexpr std::size_t OUTPUT_KEPT = 4096;
// The longest piece of an answer quoted in a failure.
constexpr std::size_t QUOTED = 200;
// How often a program that closed its output is looked at until it ends.
constexpr milliseconds EXIT_POLL{5};

constexpr std::string_view ANSWER_PREFIX = "Korvanda ";

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool owned_here(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Nobody but this user (or root) can change the program or what its path
// leads to: its own folder is closed to others, and every folder above it is
// either closed to others or sticky (as /tmp is), so that no one else can
// move an entry of ours away.
Result<void> check_private_location(const std::string& program) {
  const std::string refused = "refusing to run " + program + ": ";
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0) return Failure{refused + OsError{errno}.text()};
  if (!S_ISREG(st.st_mode)) return Failure{refused + "not a file"};
  if (st.st_uid != ::geteuid() || others_may_write(st)) {
    return Failure{refused + "other users can change it"};
  }
  std::string folder = folder_of(program);
  for (bool own_folder = true;; own_folder = false) {
    if (::stat(folder.c_str(), &st) != 0) {
      return Failure{refused + folder + ": " + OsError{errno}.text()};
    }
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (!owned_here(st) || (others_may_write(st) && (own_folder || !sticky))) {
      return Failure{refused + "other users can write to " + folder};
    }
    if (folder == "/" || folder == ".") return {};
    folder = folder_of(folder);
  }
}

// Both ends close-on-exec: the child gets only the end it is given as its
// stdout or stderr.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read >= 0; }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Starts "program --version" with out and err as its stdout and stderr.
int spawn(const std::string& program, const Pipe& out, const Pipe& err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) return error;
  if (int error = ::posix_spawnattr_init(&attributes); error != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t none;
  sigset_t every;
  sigemptyset(&none);
  sigfillset(&every);
  int error = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, err.write, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened by others without close-on-exec (the single-instance
  // guard, libraries' sockets) stay here.
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (error == 0) {
    error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &every);
  if (error == 0) {
    std::string path = program;
    std::string flag = "--version";
    char* argv[] = {path.data(), flag.data(), nullptr};
    error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return error;
}

struct Stream {
  Pipe* pipe;
  std::string kept;
};

// Reads both streams until they end or the deadline passes; false: it passed.
bool read_until_closed(Stream& out, Stream& err, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {};
    Stream* streams[2] = {};
    nfds_t n = 0;
    for (Stream* s : {&out, &err}) {
      if (s->pipe->read < 0) continue;
      fds[n] = {s->pipe->read, POLLIN, 0};
      streams[n++] = s;
    }
    if (n == 0) return true;
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        streams[i]->pipe->close_read();
        continue;
      }
      std::string& kept = streams[i]->kept;
      kept.append(buf, std::min(static_cast<std::size_t>(got), OUTPUT_KEPT - kept.size()));
    }
  }
}

enum class Ending { Ended, StillRunning, Unknown };

// Waits for the program to end until the deadline. Unknown (errno says why):
// it cannot be waited for, as when SIGCHLD is ignored and the system reaps it.
Ending wait_until(pid_t pid, int& status, Clock::time_point deadline) {
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return Ending::Ended;
    if (ended < 0 && errno != EINTR) return Ending::Unknown;
    if (Clock::now() >= deadline) return Ending::StillRunning;
    std::this_thread::sleep_for(EXIT_POLL);
  }
}

// The first line of text, printable and short enough for a log line.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  const bool cut = line.size() > QUOTED;
  if (cut) line.resize(QUOTED);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return cut ? line + "..." : line;
}

// The program's complaint without its own temporary path in front, which
// the loader puts there and which is gone by the time anyone reads it.
std::string complaint(const std::string& program, const std::string& err) {
  std::string line = err;
  if (const std::string own = program + ": "; line.starts_with(own)) line.erase(0, own.size());
  line = first_line(line);
  return line.empty() ? std::string() : " (" + line + ")";
}

bool answers(const std::string& line, std::string_view version) {
  if (!line.starts_with(ANSWER_PREFIX)) return false;
  const std::string_view said = std::string_view(line).substr(ANSWER_PREFIX.size());
  const auto expected = parse_semantic_version(version);
  const auto got = parse_semantic_version(said);
  if (!expected || !got) return said == version;
  return *expected == *got;
}

}  // namespace

Result<void> check_new_build_starts(const std::string& program, std::string_view version,
                                    milliseconds limit) {
  if (auto safe = check_private_location(program); !safe.ok()) return safe;
  Pipe out_pipe;
  Pipe err_pipe;
  if (!out_pipe.ok() || !err_pipe.ok()) {
    return Failure{"cannot read its answer: " + OsError{errno}.text()};
  }
  const Clock::time_point deadline = Clock::now() + limit;
  pid_t pid = -1;
  if (const int error = spawn(program, out_pipe, err_pipe, pid); error != 0) {
    return Failure{"cannot run it: " + OsError{error}.text()};
  }
  out_pipe.close_write();
  err_pipe.close_write();

  Stream out{&out_pipe, {}};
  Stream err{&err_pipe, {}};
  int status = 0;
  // The pid stays this child's until it is reaped, so the kill cannot reach
  // another process.
  const Ending ending = read_until_closed(out, err, deadline) ? wait_until(pid, status, deadline)
                                                              : Ending::StillRunning;
  if (ending == Ending::StillRunning) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Failure{"no answer to --version within " + std::to_string(limit.count()) + " ms"};
  }
  if (ending == Ending::Unknown) {
    return Failure{"cannot learn how it ended: " + OsError{errno}.text()};
  }

  if (WIFSIGNALED(status)) {
    return Failure{"it was ended by signal " + std::to_string(WTERMSIG(status)) +
                   complaint(program, err.kept)};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failure{"it ended with exit code " + std::to_string(WEXITSTATUS(status)) +
                   complaint(program, err.kept)};
  }
  const std::string line = first_line(out.kept);
  if (!answers(line, version)) {
    return Failure{
        (line.empty() ? std::string("it answered nothing") : "it answered \"" + line + "\"") +
        ", not version " + std::string(version)};
  }
  return {};
}

}  // namespace kvd
