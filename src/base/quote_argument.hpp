#pragma once

#include <string>

namespace kvd {

// One argument quoted the way CommandLineToArgvW and the C runtime read it
// back: unchanged when it needs no quotes, otherwise in double quotes with
// backslashes before a quote (and at the end) doubled.
std::string quote_argument(const std::string& argument);

}  // namespace kvd
