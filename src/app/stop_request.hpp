#pragma once

namespace kvd {

// How the program is asked to end from outside its window: SIGINT and SIGTERM
// on POSIX, Ctrl+C, Ctrl+Break, closing the console or logging off on
// Windows, and request_stop from any thread.

// Installs the handlers; threads started afterwards leave the signals to the
// one that waits. False when they cannot be installed.
bool catch_stop_requests();

// Waits until the end is asked for; returns at once if it already was.
void wait_for_stop_request();

// Asks for the end; safe from any thread.
void request_stop();

}  // namespace kvd
