#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kvd {

// Starts `body` on a thread of its own that is never joined. Whatever the body
// throws is caught on that thread and written to stderr with `what` (the only
// log, the window's, may be what failed). A thread that cannot be started is a
// programming fault: the program ends.
void start_detached(std::string_view what, std::function<void()> body);

// Writes "korvanda: <text>" to stderr and ends the program at once.
[[noreturn]] void fatal(const std::string& text);

}  // namespace kvd
