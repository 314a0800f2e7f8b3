#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace kvd {

// A request from the engine to a worker ("close the keyboard"): raised from
// any thread, taken by the worker between its waits, which it cuts short.
class WakeSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      ++raised_;
    }
    wake_.notify_all();
  }
  // How often it has been raised over the run; a worker compares counts.
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  // Waits up to `interval` for a raise after `seen`, or for stop. False when
  // stop was requested.
  bool wait_for(std::chrono::milliseconds interval, std::uint64_t seen,
                const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, interval, [&] { return raised_ != seen; });
    return !stop.stop_requested();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint64_t raised_ = 0;
};

}  // namespace kvd
