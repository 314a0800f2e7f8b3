#pragma once

#include <cassert>
#include <mutex>

#include <utility>
#include "base/short_lock.hpp"

namespace kvd {

// How many Guarded locks the calling thread holds right now. The engine's
// rules are that a thread holds at most one of the Engine's locks and emits
// nothing while it holds one; debug builds check both.
inline thread_local int engine_locks_held = 0;

inline void assert_no_engine_lock_held() { assert(engine_locks_held == 0); }

// A value reachable only through its own short lock. Work on it happens
// inside with(), so a lock can never outlive the steps that need it and a
// second Engine lock can't be taken from inside the first.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    assert_no_engine_lock_held();
    std::lock_guard lock(mutex_);
    struct Held {
      Held() { ++engine_locks_held; }
      ~Held() { --engine_locks_held; }
    } held;
    return std::forward<F>(f)(value_);
  }

 private:
  ShortLock mutex_;
  T value_;
};

}  // namespace kvd
