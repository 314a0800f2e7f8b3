#pragma once

#include <string>
#include <string_view>

namespace kvd {

// The full Unicode lower-case mapping of a UTF-8 text, independent of any
// locale setting ("İ" becomes "i̇", two code points). Invalid UTF-8 sequences
// come out as U+FFFD.
std::string unicode_lower(std::string_view utf8);

}  // namespace kvd
