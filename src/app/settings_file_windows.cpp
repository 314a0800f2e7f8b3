// The settings file on Windows: under %APPDATA%, written with a new file and
// MoveFileExW, which replaces the old one.
#include <windows.h>

#include "app/settings_file.hpp"
#include "base/environment.hpp"
#include "base/os_error.hpp"

namespace kvd {
namespace {

Failure os_failure(const std::string& what) {
  return Failure{what + " (" + OsError{static_cast<int>(GetLastError())}.text() + ")"};
}

// Writes the whole of bytes to the new file and flushes it to disk.
Result<void> fill(HANDLE file, std::string_view bytes) {
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    return os_failure("no new file can be written beside it");
  }
  if (written != bytes.size()) {
    return Failure{"the new file was cut short (" + std::to_string(written) + " of " +
                   std::to_string(bytes.size()) + " bytes)"};
  }
  if (!FlushFileBuffers(file)) return os_failure("the new file cannot be flushed to disk");
  return {};
}

}  // namespace

Result<std::filesystem::path> settings_file_path() {
  Result<std::string> path = appdata_settings_path(environment_variable);
  if (!path.ok()) return path.failure();
  return path_from_utf8(path.value());
}

Result<void> replace_file_contents(const std::filesystem::path& file, std::string_view bytes) {
  // One copy runs per computer, and one thread of it writes: a name with the
  // process number is its own, and a leftover from a crash is overwritten.
  const std::wstring target = file.wstring();
  const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
  HANDLE handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_failure("no new file can be written beside it");
  Result<void> outcome = fill(handle, bytes);
  if (!CloseHandle(handle) && outcome.ok()) {
    outcome = os_failure("no new file can be written beside it");
  }
  if (outcome.ok() && !MoveFileExW(temp.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    outcome = os_failure("the new file cannot take its place");
  }
  if (!outcome.ok()) DeleteFileW(temp.c_str());
  return outcome;
}

}  // namespace kvd
