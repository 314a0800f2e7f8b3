#pragma once

#include <string>
#include <string_view>

namespace kvd {

// Windows' UTF-16 texts and this program's UTF-8 ones; an invalid sequence
// on either side comes out as U+FFFD. Windows only.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

}  // namespace kvd
