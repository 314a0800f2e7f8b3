#pragma once

#include <chrono>

namespace kvd {

using MonoTime = std::chrono::steady_clock::time_point;

// The monotonic clock the engine reads; tests put a hand-driven one in its place.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace kvd
