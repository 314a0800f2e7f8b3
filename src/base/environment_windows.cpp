/*
 * Asks Windows twice, first for the size and then for the value.
 */
#include <windows.h>

#include "base/environment.hpp"
#include "base/wide_text.hpp"

namespace kvd {

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = to_wide(name);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  // needed counts the terminator, the second result does not: for "abc", 4 shrinks to 3.
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed));
  return to_utf8(value);
}

}  // namespace kvd
