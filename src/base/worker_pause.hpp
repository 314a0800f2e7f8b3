#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace kvd {

// How a worker waits between two attempts or scans. It returns false when the
// worker should end instead of going on. Tests put a recording one in its place.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// Sleeps for the given time, waking at once and returning false when stop is
// requested. With a default stop_token it simply sleeps and returns true.
Pause stoppable_pause(std::stop_token stop = {});

}  // namespace kvd
