#pragma once

#include <jack/jack.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kvd {

// One client of ours on the JACK server, opened without starting a server and
// with libjack kept quiet.
//
// Once the server has died, libjack's next jack_client_open frees every client
// of the process, so closing one of them afterwards would touch freed memory.
// Every open and close therefore goes through here under one lock, calls on an
// open client take it too (with_live), and a client whose server is gone is
// never closed or used by us: libjack reclaims it.
class JackHandle {
 public:
  // Null when no server answers, or (with exact_name) when a client of that
  // name exists already. on_gone is called once, on a libjack thread, when the
  // server goes away under the client; it must only set flags or wake another
  // thread.
  static std::unique_ptr<JackHandle> open(const char* name, std::function<void()> on_gone = {},
                                          bool exact_name = false);
  ~JackHandle();

  JackHandle(const JackHandle&) = delete;
  JackHandle& operator=(const JackHandle&) = delete;

  // libjack keeps the clients of a dead server, their threads included, until
  // the process's next jack_client_open frees them all. Once every client of
  // ours on that server is gone(), this open lets it do so now.
  static void release_dead();

  jack_client_t* get() const { return client_; }
  bool gone() const { return gone_.load(std::memory_order_acquire); }

  // Runs f(client) unless the server is gone, under the lock every open and
  // close takes, so no other open can free the client while f uses it. False
  // when f did not run.
  template <class F>
  bool with_live(F&& f) const {
    std::lock_guard lock(session_lock());
    if (gone()) return false;
    std::forward<F>(f)(client_);
    return true;
  }

 private:
  JackHandle(jack_client_t* client, std::function<void()> on_gone);
  static std::mutex& session_lock();
  static void shutdown(void* self);

  jack_client_t* client_;
  std::function<void()> on_gone_;
  std::atomic<bool> told_{false};
  std::atomic<bool> gone_{false};
};

}  // namespace kvd
