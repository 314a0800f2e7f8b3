#pragma once

#include <filesystem>
#include <string>

namespace kvd::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, bool executable = false);

// Reads a pipe until its writers are gone, closes it, then waits for the
// child process; returns what was read and the child's exit code (-1 when it
// did not exit normally).
std::string read_to_end_and_reap(int fd, int pid, int* exit_code);

// Runs a shell command line; throws with its output when it fails.
void run_or_throw(const std::string& command);

}  // namespace kvd::testing
