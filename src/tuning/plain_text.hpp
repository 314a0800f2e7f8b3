#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kvd {

// What a text may hold besides printable characters.
enum class Breaks { None, TabsAndLines };

// How many characters a UTF-8 text holds, or nothing when it is not UTF-8
// (overlong forms, surrogates and cut characters included) or holds a control
// character other than those `breaks` allows.
std::optional<std::size_t> plain_text_characters(std::string_view text, Breaks breaks);

}  // namespace kvd
