/*
 * Decodes UTF-8 one code point at a time and counts them, giving nullopt at the first malformed
 * sequence or refused control character. Empty text gives 0, not nullopt, so callers must test for
 * it themselves.
 */
#include "tuning/plain_text.hpp"

#include <cstdint>

namespace kvd {

std::optional<std::size_t> plain_text_characters(std::string_view text, Breaks breaks) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    std::uint32_t code = b;
    if (b >= 0x80) {
      if (b >= 0xC2 && b <= 0xDF) {
        more = 1, code = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2, code = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3, code = b & 0x07;
      } else {
        return std::nullopt;
      }
    }
    // Keeps text[i + k] below in bounds: a three-byte lead with two bytes left gives 2 <= 2 and is
    // refused.
    if (text.size() - i <= more) return std::nullopt;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      code = code << 6 | (c & 0x3F);
    }
    // Two-byte overlongs need no test, since leads C0 and C1 were refused above.
    const bool overlong = (more == 2 && code < 0x800) || (more == 3 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    const bool line = code == '\t' || code == '\r' || code == '\n';
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (overlong || surrogate || code > 0x10FFFF ||
        (control && !(line && breaks == Breaks::TabsAndLines))) {
      return std::nullopt;
    }
    i += more + 1;
  }
  return characters;
}

}  // namespace kvd
