// Stands in for the real installer in the update tests: it is what the test
// server publishes, signed, and the updater runs it for real. It records how
// it was started in <folder>\installer-ran.txt, where folder is its /D=
// argument: first line its arguments, second line its own path. It then ends
// with the exit code written in <folder>\installer-exit-code.txt (0 when
// there is none), and writes <folder>\korvanda.exe ("new build") only for 0.
#include <windows.h>

#include <cstdlib>
#include <string>

int main() {
  std::wstring line = GetCommandLineW();
  // Drop the program's own name, quoted or not.
  std::size_t rest = 0;
  if (!line.empty() && line[0] == L'"') {
    rest = line.find(L'"', 1);
    rest = rest == std::wstring::npos ? line.size() : rest + 1;
  } else {
    rest = line.find(L' ');
    if (rest == std::wstring::npos) rest = line.size();
  }
  while (rest < line.size() && line[rest] == L' ') ++rest;
  const std::wstring arguments = line.substr(rest);
  const std::size_t d = arguments.find(L"/D=");
  if (d == std::wstring::npos) return 2;
  const std::wstring folder = arguments.substr(d + 3);

  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring text = arguments + L"\n" + self + L"\n";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n,
                      nullptr, nullptr);

  // Written under another name and renamed, so a reader never sees half of it.
  const std::wstring partial = folder + L"\\installer-ran.partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok) return 4;
  if (!MoveFileExW(partial.c_str(), (folder + L"\\installer-ran.txt").c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return 5;
  }

  int exit_code = 0;
  HANDLE control = CreateFileW((folder + L"\\installer-exit-code.txt").c_str(), GENERIC_READ, 0,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (control != INVALID_HANDLE_VALUE) {
    char digits[16] = {};
    DWORD read = 0;
    ReadFile(control, digits, sizeof digits - 1, &read, nullptr);
    CloseHandle(control);
    exit_code = std::atoi(digits);
  }
  if (exit_code != 0) return exit_code;
  HANDLE program = CreateFileW((folder + L"\\korvanda.exe").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (program == INVALID_HANDLE_VALUE) return 6;
  const char build[] = "new build";
  const BOOL wrote = WriteFile(program, build, sizeof build - 1, &written, nullptr);
  CloseHandle(program);
  return wrote ? 0 : 7;
}
