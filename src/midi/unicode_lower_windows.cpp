// Windows: full lower-casing by the system's ICU (icu.dll, part of Windows 10
// since 1903), loaded at run time. Where it is missing (older Windows, Wine)
// LCMapStringEx's invariant lower-casing is used, which maps one UTF-16 unit
// to one and knows no context; the two rules of the full mapping that every
// language shares and that it lacks are added here: capital I with dot above
// becomes "i" plus a combining dot, and a word's last capital sigma becomes
// the final sigma. Other multi-character mappings are not made by the
// fallback (no keyboard name is known to need them), and four letters whose
// lower case older tables lack are mapped here.
#include <windows.h>

#include <cstdint>
#include <string>

#include "base/wide_text.hpp"
#include "midi/unicode_lower.hpp"

namespace kvd {
namespace {

// icu.dll's C interface, as ICU documents it (the system library exports the
// names without a version suffix).
using UErrorCode = int;
constexpr UErrorCode U_ZERO_ERROR = 0;
constexpr UErrorCode U_BUFFER_OVERFLOW_ERROR = 15;
using StrToLower = std::int32_t(__cdecl*)(wchar_t* dest, std::int32_t capacity, const wchar_t* src,
                                          std::int32_t length, const char* locale,
                                          UErrorCode* status);

StrToLower load_icu() {
  const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetErrorMode(old_mode);
  if (icu == nullptr) return nullptr;
  // Kept loaded for the rest of the run.
  return reinterpret_cast<StrToLower>(reinterpret_cast<void*>(GetProcAddress(icu, "u_strToLower")));
}

bool icu_lower(StrToLower to_lower, const std::wstring& wide, std::wstring& out) {
  out.assign(wide.size(), L'\0');
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t needed =
        to_lower(out.data(), static_cast<std::int32_t>(out.size()), wide.data(),
                 static_cast<std::int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(needed), L'\0');
      continue;
    }
    if (status > U_ZERO_ERROR) return false;
    out.resize(static_cast<std::size_t>(needed));
    return true;
  }
  return false;
}

bool is_letter(wchar_t c) { return IsCharAlphaW(c) != 0; }

std::wstring fallback_lower(const std::wstring& wide) {
  std::wstring out;
  out.reserve(wide.size() + 4);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (c == L'\u0130') {
      out += L"i\u0307";
      continue;
    }
    if (c == L'\u03A3') {
      const bool after_letter = i > 0 && is_letter(wide[i - 1]);
      const bool before_letter = i + 1 < wide.size() && is_letter(wide[i + 1]);
      out += after_letter && !before_letter ? L'\u03C2' : L'\u03C3';
      continue;
    }
    // Letters whose lower case lies in another block, missing from older
    // tables: capital sharp s, the Kelvin, Ångström and Ohm signs.
    const wchar_t across = c == L'\u1E9E'   ? L'\u00DF'
                           : c == L'\u212A' ? L'k'
                           : c == L'\u212B' ? L'\u00E5'
                           : c == L'\u2126' ? L'\u03C9'
                                            : L'\0';
    if (across != L'\0') {
      out += across;
      continue;
    }
    wchar_t lower = c;
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, &c, 1, &lower, 1, nullptr, nullptr, 0);
    out += lower;
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  static const StrToLower to_lower = load_icu();
  const std::wstring wide = to_wide(utf8);
  std::wstring lower;
  if (to_lower == nullptr || !icu_lower(to_lower, wide, lower)) lower = fallback_lower(wide);
  return to_utf8(lower);
}

}  // namespace kvd
