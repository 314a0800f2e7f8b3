// Stands in for the real installer in the update tests: it is what the test
// server publishes, signed, and the updater starts it for real. It records how
// it was started in <folder>\installer-ran.txt, where folder is its /D=
// argument: first line its arguments, second line its own path.
#include <windows.h>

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
  return MoveFileExW(partial.c_str(), (folder + L"\\installer-ran.txt").c_str(),
                     MOVEFILE_REPLACE_EXISTING)
             ? 0
             : 5;
}
