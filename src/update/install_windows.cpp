// Installing an update on Windows: the verified installer is written to a
// folder of our own and started silently; it waits for this program to end,
// installs over it and starts the new build.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/wide_text.hpp"
#include "net/os_error.hpp"
#include "update/install.hpp"

namespace kvd {

// Set once an installer has really been started; restart_windows.cpp reads it.
std::atomic<bool> g_installer_started{false};

namespace {

Result<void> fail(const std::string& what, DWORD code) {
  return Failure{what + ": " + net::OsError{static_cast<int>(code)}.text()};
}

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
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '-' || c == '+';
    safe += plain ? c : '_';
  }
  if (safe.empty() || safe.size() > 64) safe = "update";
  return "Korvanda-Setup-" + safe + "-x64.exe";
}

// A new, empty folder under the user's temporary folder.
Result<std::wstring> make_private_folder() {
  std::vector<wchar_t> temp(MAX_PATH + 1);
  const DWORD n = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  if (n == 0 || n >= temp.size()) {
    return Failure{"cannot find the temporary folder: " +
                   net::OsError{static_cast<int>(GetLastError())}.text()};
  }
  const std::wstring base(temp.data(), n);
  const std::wstring stem = L"korvanda-update-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring folder = base + stem + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return Failure{"cannot make a folder for the installer in " + to_utf8(base) + ": " +
                     net::OsError{static_cast<int>(GetLastError())}.text()};
    }
  }
  return Failure{"cannot make a folder for the installer in " + to_utf8(base)};
}

Result<void> write_new_file(const std::wstring& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot write " + to_utf8(path), GetLastError());
  Result<void> outcome;
  while (!bytes.empty() && outcome.ok()) {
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
                     net::OsError{static_cast<int>(GetLastError())}.text()};
    }
    if (n < buf.size()) return to_utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Failure{"cannot locate the running program: path too long"};
    buf.resize(buf.size() * 2);
  }
}

std::string installer_arguments(const std::string& install_folder) {
  // /D= must come last and is taken as written, spaces and all.
  return "/S /UPDATE /D=" + install_folder;
}

Result<void> run_installer(std::string_view bytes, const std::string& version,
                           const std::string& executable, const StartInstallerFn& start) {
  auto folder = make_private_folder();
  if (!folder.ok()) return folder.failure();
  const std::wstring installer = folder.value() + L"\\" + to_wide(file_name_for(version));

  Result<void> outcome = write_new_file(installer, bytes);
  if (outcome.ok()) {
    const std::string path = to_utf8(installer);
    const std::string arguments = installer_arguments(folder_of(executable));
    outcome = start ? start(path, arguments) : start_detached(path, arguments);
  }
  if (!outcome.ok()) {
    DeleteFileW(installer.c_str());
    RemoveDirectoryW(folder.value().c_str());
  }
  return outcome;
}

Result<void> start_detached(const std::string& program, const std::string& arguments) {
  const std::wstring exe = to_wide(program);
  std::wstring command_line = L"\"" + exe + L"\" " + to_wide(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &process)) {
    return fail("cannot start the installer " + program, GetLastError());
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  g_installer_started = true;
  return {};
}

}  // namespace kvd
