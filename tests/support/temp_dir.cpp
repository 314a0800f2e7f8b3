/*
 * Gives tests a scratch folder, whole-file reading and writing, and helpers that run a command or
 * collect a child process's output.
 */
#include "temp_dir.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kvd::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvd-test-XXXXXX").string();
  // mkdtemp overwrites the trailing X characters in place, so it needs a writable, null-terminated
  // copy of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports filesystem errors instead of throwing, which would end
  // the program from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes, bool executable) {
  {
    // The inner scope closes the stream before chmod, so the file is no longer open for writing
    // when a test runs it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string read_to_end_and_reap(int fd, int pid, int* exit_code) {
  std::string output;
  char buf[1024];
  // Draining comes before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

void run_or_throw(const std::string& command) {
  const std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int status = ::pclose(pipe);
  // pclose returns a wait status, so the exit code must be unpacked first.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
}

}  // namespace kvd::testing
