#pragma once

#include <mutex>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace kvd {

// A lock for steps of a few hundred nanoseconds that a real-time thread may
// take: a waiter first spins briefly (no system call, no sleep), since the
// holder is about to let go, and only then blocks, so a holder that lost its
// processor is never spun on for long. Unlocking makes a system call only when
// someone had to block.
//
// On POSIX systems the lock inherits priority: a real-time thread that has to
// block lends its priority to the holder, so a normal thread preempted while
// holding it (the phone link, the publisher) runs again at once instead of
// making JACK's process thread miss its cycle behind every other busy thread.
// Windows boosts a starved lock holder by itself.
class ShortLock {
 public:
  ShortLock() noexcept;
  ~ShortLock();
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  void lock() noexcept {
    for (int i = 0; i < SPINS; ++i) {
      if (try_lock()) return;
      relax();
    }
    block();
  }
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  static constexpr int SPINS = 200;  // a microsecond or two
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  void block() noexcept;

#if defined(_WIN32)
  std::mutex mutex_;
#else
  pthread_mutex_t mutex_;
#endif
};

#if defined(_WIN32)
inline ShortLock::ShortLock() noexcept = default;
inline ShortLock::~ShortLock() = default;
inline bool ShortLock::try_lock() noexcept { return mutex_.try_lock(); }
inline void ShortLock::unlock() noexcept { mutex_.unlock(); }
inline void ShortLock::block() noexcept { mutex_.lock(); }
#else
inline ShortLock::ShortLock() noexcept {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Where the system has no priority inheritance the lock is a plain one.
  (void)pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  if (pthread_mutex_init(&mutex_, &attributes) != 0) pthread_mutex_init(&mutex_, nullptr);
  pthread_mutexattr_destroy(&attributes);
}
inline ShortLock::~ShortLock() { pthread_mutex_destroy(&mutex_); }
inline bool ShortLock::try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
inline void ShortLock::unlock() noexcept { pthread_mutex_unlock(&mutex_); }
inline void ShortLock::block() noexcept { pthread_mutex_lock(&mutex_); }
#endif

}  // namespace kvd
