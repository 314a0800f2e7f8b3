#pragma once

#include <jack/jack.h>

#include <atomic>
#include <functional>
#include <memory>

namespace kvd::linux_midi {

// One client of ours on the JACK server, opened without starting a server and
// with libjack kept quiet.
//
// Once the server has died, libjack's next jack_client_open frees every client
// of the process, so closing one of them afterwards would touch freed memory.
// Every open and close therefore goes through here under one lock, and a client
// whose server is gone is never closed by us: libjack reclaims it.
class JackClient {
 public:
  // Null when no server answers. on_gone is called once, on a libjack thread,
  // when the server goes away under the client; it must only set flags or
  // wake another thread.
  static std::unique_ptr<JackClient> open(const char* name, std::function<void()> on_gone = {});
  ~JackClient();

  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;

  jack_client_t* get() const { return client_; }
  bool gone() const { return gone_.load(std::memory_order_acquire); }

 private:
  JackClient(jack_client_t* client, std::function<void()> on_gone);
  static void shutdown(void* self);

  jack_client_t* client_;
  std::function<void()> on_gone_;
  std::atomic<bool> told_{false};
  std::atomic<bool> gone_{false};
};

}  // namespace kvd::linux_midi
