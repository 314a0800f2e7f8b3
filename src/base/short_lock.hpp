#pragma once

#include <mutex>

namespace kvd {

// A lock for steps of a few hundred nanoseconds that a real-time thread may
// take: a waiter first spins briefly (no system call, no sleep), since the
// holder is about to let go, and only then blocks, so a holder that lost its
// processor is never spun on for long. Unlocking makes a system call only when
// someone had to block.
class ShortLock {
 public:
  void lock() noexcept {
    for (int i = 0; i < SPINS; ++i) {
      if (mutex_.try_lock()) return;
      relax();
    }
    mutex_.lock();
  }
  bool try_lock() noexcept { return mutex_.try_lock(); }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  static constexpr int SPINS = 200;  // a microsecond or two
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex mutex_;
};

}  // namespace kvd
