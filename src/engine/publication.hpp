#pragma once

#include <string>

namespace kvd {

// The transpose as the log writes it, sign always shown: "+0", "+5", "-3".
std::string signed_text(int value);

}  // namespace kvd
