#pragma once

#include <string>

namespace kvd {

// The system's message for errno value err, then " (os error <err>)".
std::string os_error_text(int err);

}  // namespace kvd
