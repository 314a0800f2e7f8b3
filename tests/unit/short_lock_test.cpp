#include "base/short_lock.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kvd {
namespace {

// Moves the calling thread to one processor at a real-time priority; false
// when the process may not.
bool run_realtime_on(int cpu, int priority) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return false;
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

int first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// The key path's real-time thread waits on a lock that a normal thread holds.
// Three threads share one processor: the holder at the lowest real-time
// priority, a busy thread above it, and the waiter above both. Without
// priority inheritance the holder never runs while the busy thread does, so
// the waiter waits as long as the busy thread keeps going (here up to 2 s);
// with it, the holder is lifted above the busy thread and lets go at once.
TEST(ShortLock, AWaitingRealTimeThreadLiftsAPreemptedHolder) {
  const int cpu = first_allowed_cpu();
  ShortLock lock;
  std::atomic<bool> allowed{true};
  std::atomic<bool> waiting{false};
  std::atomic<bool> got{false};
  std::atomic<bool> got_while_busy{false};

  std::thread holder([&] {
    if (!run_realtime_on(cpu, 10)) {
      allowed = false;
      return;
    }
    std::unique_lock held(lock);
    // Threads made here start at this thread's policy and processor.
    std::thread busy([&] {
      if (!run_realtime_on(cpu, 20)) {
        allowed = false;
        return;
      }
      std::thread waiter([&] {
        if (!run_realtime_on(cpu, 30)) {
          allowed = false;
          return;
        }
        waiting = true;
        std::lock_guard taken(lock);
        got = true;
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Yielding lets only threads of this priority run: the waiter, once,
      // to lift itself; never the holder.
      while (allowed && !got && std::chrono::steady_clock::now() < until) sched_yield();
      got_while_busy = got.load();
      waiter.join();
    });
    // Reached when nothing above this thread wants the processor: once the
    // waiter blocks (then lifted by it), or once the busy thread gives up.
    while (allowed && !waiting) std::this_thread::yield();
    held.unlock();
    busy.join();
  });
  holder.join();

  if (!allowed) GTEST_SKIP() << "this process may not use real-time scheduling";
  EXPECT_TRUE(got);
  EXPECT_TRUE(got_while_busy) << "the waiter got the lock only after the busy thread stopped";
}

TEST(ShortLock, ExcludesAndIsFreeAgainAfterUnlock) {
  ShortLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool other_got = true;
  std::thread([&] { other_got = lock.try_lock(); }).join();
  EXPECT_FALSE(other_got);
  lock.unlock();
  std::thread([&] {
    other_got = lock.try_lock();
    if (other_got) lock.unlock();
  }).join();
  EXPECT_TRUE(other_got);
}

}  // namespace
}  // namespace kvd
