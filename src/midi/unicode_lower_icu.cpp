/*
 * Lower-cases by way of UTF-16: the text is decoded, mapped and encoded again, each step through
 * convert, which enlarges a buffer that proves too small. If a step fails, the input comes back
 * unchanged.
 */
#include "midi/unicode_lower.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <string>

namespace kvd {
namespace {

// ICU's two-pass convention: a first call sizes the result, a second fills it.
template <class Out, class Call>
bool convert(Out& out, Call&& call) {
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t needed = call(out.data(), static_cast<std::int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    call(out.data(), static_cast<std::int32_t>(out.size()), &status);
  }
  // A result that fills the buffer exactly leaves no room for a NUL; ICU only warns of that, and
  // U_FAILURE lets warnings pass.
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(needed));
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  std::u16string wide(utf8.size(), u'\0');
  const bool decoded = convert(wide, [&](char16_t* dest, std::int32_t cap, UErrorCode* status) {
    std::int32_t length = 0;
    u_strFromUTF8WithSub(dest, cap, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                         0xFFFD, nullptr, status);
    return length;
  });
  if (!decoded) return std::string(utf8);

  // Only a first guess: "İ" is one unit here but needs two, so convert makes its second call.
  std::u16string lower(wide.size(), u'\0');
  // The root locale: the language-neutral mapping, the same on every machine.
  const bool mapped = convert(lower, [&](char16_t* dest, std::int32_t cap, UErrorCode* status) {
    return u_strToLower(dest, cap, wide.data(), static_cast<std::int32_t>(wide.size()), "", status);
  });
  if (!mapped) return std::string(utf8);

  // One UTF-16 unit takes at most three bytes, a surrogate pair four, so this is room enough.
  std::string out(lower.size() * 3, '\0');
  const bool encoded = convert(out, [&](char* dest, std::int32_t cap, UErrorCode* status) {
    std::int32_t length = 0;
    u_strToUTF8(dest, cap, &length, lower.data(), static_cast<std::int32_t>(lower.size()), status);
    return length;
  });
  return encoded ? out : std::string(utf8);
}

}  // namespace kvd
