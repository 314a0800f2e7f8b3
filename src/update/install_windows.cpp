// Installing an update on Windows: the verified installer is written to a
// folder of our own, the running exe is moved aside (Windows lets a running
// exe be renamed, not replaced), and the installer is run silently and waited
// for; only its success counts as installed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "base/wide_text.hpp"
#include "update/install.hpp"

namespace kvd {

// Set once an installer has put a new build in place; restart_windows.cpp
// reads it.
std::atomic<bool> g_update_installed{false};

namespace {

Result<void> fail(const std::string& what, DWORD code) {
  return Failure{what + ": " + OsError{static_cast<int>(code)}.text()};
}

// Both separators count, so "C:\Apps\kv.exe" gives "C:\Apps". The root keeps its separator, as
// "C:" alone would mean the current directory on that drive: "C:\kv.exe" has its separator at
// index 2 and gives "C:\".
std::string folder_of(const std::string& path) {
  const std::size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, sep);
}

// The version comes from the manifest: only plain characters reach a file name.
std::string file_name_for(const std::string& version) {
  std::string safe;
  for (const char c : version) {
    // Anything else becomes "_", path separators included, so the result stays a single file name:
    // "1.2/3" turns into "1.2_3".
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '-' || c == '+';
    safe += plain ? c : '_';
  }
  // A version that is empty or longer than 64 characters is replaced as a whole rather than cut.
  if (safe.empty() || safe.size() > 64) safe = "update";
  return "Korvanda-Setup-" + safe + "-x64.exe";
}

// A new, empty folder under the user's temporary folder.
Result<std::wstring> make_private_folder() {
  std::vector<wchar_t> temp(MAX_PATH + 1);
  const DWORD n = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  // On success n is the length without the terminating null. A value as large as the buffer or
  // larger means that the path did not fit.
  if (n == 0 || n >= temp.size()) {
    return Failure{"cannot find the temporary folder: " +
                   OsError{static_cast<int>(GetLastError())}.text()};
  }
  const std::wstring base(temp.data(), n);
  const std::wstring stem = L"korvanda-update-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64());
  // CreateDirectoryW fails on an existing name, so a folder returned from here was made by this
  // call. Only a name already taken leads to another try, with suffixes 0 to 99; a different error
  // would recur and ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring folder = base + stem + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return Failure{"cannot make a folder for the installer in " + to_utf8(base) + ": " +
                     OsError{static_cast<int>(GetLastError())}.text()};
    }
  }
  return Failure{"cannot make a folder for the installer in " + to_utf8(base)};
}

Result<void> write_new_file(const std::wstring& path, std::string_view bytes) {
  // CREATE_NEW refuses a file that already exists. Share mode 0 keeps others from opening the file
  // while the handle is open, so it must be closed before the installer can be started.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot write " + to_utf8(path), GetLastError());
  Result<void> outcome;
  while (!bytes.empty() && outcome.ok()) {
    // WriteFile takes its length as a DWORD, so the bytes go out in pieces of at most 1 MiB: 2.5
    // MiB takes three calls if each one writes its whole piece. A call that writes nothing counts
    // as a failure, which keeps the loop from spinning.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
      outcome = fail("cannot write " + to_utf8(path), GetLastError());
    } else {
      bytes.remove_prefix(written);
    }
  }
  if (outcome.ok() && !FlushFileBuffers(file)) {
    outcome = fail("cannot flush " + to_utf8(path), GetLastError());
  }
  if (!CloseHandle(file) && outcome.ok())
    outcome = fail("cannot write " + to_utf8(path), GetLastError());
  return outcome;
}

}  // namespace

Result<std::string> running_executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Failure{"cannot locate the running program: " +
                     OsError{static_cast<int>(GetLastError())}.text()};
    }
    // A truncated path fills the buffer and returns its full size, so only a smaller n proves that
    // the path is complete. The buffer doubles from 260 up to 33280, the first size past the 32768
    // limit, before the search gives up.
    if (n < buf.size()) return to_utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Failure{"cannot locate the running program: path too long"};
    buf.resize(buf.size() * 2);
  }
}

std::string installer_arguments(const std::string& install_folder) {
  // /D= must come last and is taken as written, spaces and all.
  return "/S /D=" + install_folder;
}

namespace {

// A folder of that name does not count as a file, so it cannot pass for the new executable.
bool file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Moves the running exe aside, runs the installer, and checks that it left a
// new exe; on failure puts the old one back.
Result<void> install_over(const std::string& installer, const std::string& executable,
                          std::chrono::milliseconds limit, const StartInstallerFn& run) {
  const std::wstring exe = to_wide(executable);
  const std::wstring aside = exe + L".old";
  // An ".old" file from an earlier update is overwritten. If the move fails, nothing has changed
  // yet, so there is nothing to put back.
  if (!MoveFileExW(exe.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail("cannot move " + executable + " aside for the installer", GetLastError());
  }
  const std::string arguments = installer_arguments(folder_of(executable));
  Result<void> outcome =
      run ? run(installer, arguments, limit) : run_and_wait(installer, arguments, limit);
  // Exit code 0 alone is not enough: the original name was vacated above, so a file there now must
  // have arrived during the run.
  if (outcome.ok() && !file_exists(exe)) {
    outcome = Failure{"the installer left no " + executable};
  }
  // The results of the two calls below are not looked at, so the caller gets the failure that
  // started the restoring. Deleting fails harmlessly when the installer left nothing.
  if (!outcome.ok()) {
    // Whatever the installer left in its place goes; the old build comes back.
    DeleteFileW(exe.c_str());
    MoveFileExW(aside.c_str(), exe.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  return outcome;
}

}  // namespace

Result<void> run_installer(std::string_view bytes, const std::string& version,
                           const std::string& executable, std::chrono::milliseconds limit,
                           const StartInstallerFn& run) {
  auto folder = make_private_folder();
  if (!folder.ok()) return folder.failure();
  const std::wstring installer = folder.value() + L"\\" + to_wide(file_name_for(version));

  Result<void> outcome = write_new_file(installer, bytes);
  // A failed write skips this step, so the running exe is moved only once the installer is
  // completely on disk.
  if (outcome.ok()) outcome = install_over(to_utf8(installer), executable, limit, run);
  // This runs after success and failure alike, and before the folder's removal, because
  // RemoveDirectoryW needs an empty folder.
  DeleteFileW(installer.c_str());
  RemoveDirectoryW(folder.value().c_str());
  if (outcome.ok()) g_update_installed = true;
  return outcome;
}

namespace {

Result<PROCESS_INFORMATION> start_process(const std::string& program, const std::string& arguments,
                                          DWORD flags) {
  const std::wstring exe = to_wide(program);
  // CreateProcessW may modify the command line in place, so it needs a writable string. The quotes
  // keep a program path with spaces together as the first argument; the arguments follow exactly
  // as given.
  std::wstring command_line = L"\"" + exe + L"\" " + to_wide(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      nullptr, &startup, &process)) {
    return fail("cannot start the installer " + program, GetLastError()).failure();
  }
  // The thread handle is not needed. The process handle passes to the caller, who must close it.
  CloseHandle(process.hThread);
  return process;
}

}  // namespace

Result<void> run_and_wait(const std::string& program, const std::string& arguments,
                          std::chrono::milliseconds limit) {
  auto started = start_process(program, arguments, CREATE_NO_WINDOW);
  if (!started.ok()) return started.failure();
  const HANDLE process = started.value().hProcess;
  Result<void> outcome;
  if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    // TerminateProcess returns before the process is gone. Waiting up to 5 seconds gives it time
    // to let go of its files, which run_installer and install_over go on to delete or replace.
    WaitForSingleObject(process, 5000);
    outcome = Failure{"the installer did not finish within " +
                      std::to_string(limit.count() / 1000) + " s"};
  } else {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
      outcome = fail("cannot read the installer's exit code", GetLastError());
    } else if (code != 0) {
      outcome = Failure{"the installer failed (exit code " + std::to_string(code) + ")"};
    }
  }
  CloseHandle(process);
  return outcome;
}

Result<void> start_detached(const std::string& program, const std::string& arguments) {
  auto started = start_process(program, arguments, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!started.ok()) return started.failure();
  // Closing the handle gives up only this program's reference; the started process keeps running.
  CloseHandle(started.value().hProcess);
  return {};
}

}  // namespace kvd
