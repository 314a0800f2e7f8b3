#pragma once

#include <optional>
#include <string>

namespace kvd {

// A variable of the process's environment as UTF-8 (Windows keeps it in
// UTF-16; an unpaired surrogate comes out as U+FFFD), or nullopt when it is
// not set. Set but empty is the empty text.
std::optional<std::string> environment_variable(const char* name);

}  // namespace kvd
