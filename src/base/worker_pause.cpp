/*
 * Builds a pause that sleeps for an interval and that a stop token can cut short.
 */
#include "base/worker_pause.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvd {

Pause stoppable_pause(std::stop_token stop) {
  return [stop](std::chrono::milliseconds interval) {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(interval);
      return true;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate never holds, so a spurious wake-up goes on waiting; the timeout or a stop
    // request ends it.
    wake.wait_for(lock, stop, interval, [] { return false; });
    return !stop.stop_requested();
  };
}

}  // namespace kvd
