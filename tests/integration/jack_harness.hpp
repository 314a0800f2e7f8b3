#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/rtmidi/jack_client.hpp"

namespace kvd::testing {

using Bytes = std::vector<std::uint8_t>;

// Polls pred every few milliseconds until it holds or the time is up.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A private JACK server on the dummy backend, under a name no other running
// test uses.
// The constructor points this process's JACK clients at it (JACK_DEFAULT_SERVER,
// JACK_NO_START_SERVER) without starting it; start() starts it and waits until
// it answers, kill() ends it at once. Only the server this object started is
// ever signalled, by its pid.
class JackServer {
 public:
  explicit JackServer(std::uint32_t period = 256);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  void start();
  void kill();
  const std::string& name() const { return name_; }

 private:
  void stop(int signal);
  static constexpr int SLOTS = 4;
  std::string name_;
  int slot_lock_ = -1;
  std::uint32_t period_;
  pid_t pid_ = -1;
};

// A JACK client of the test's own with one MIDI port, written and read with
// libjack directly. Only opening and closing go through the backend's
// JackClient, which alone knows when closing is safe after the server died.
class TestMidiClient {
 public:
  enum class Direction { Out, In };
  TestMidiClient(const std::string& client, const std::string& port, Direction direction);
  ~TestMidiClient();
  TestMidiClient(const TestMidiClient&) = delete;
  TestMidiClient& operator=(const TestMidiClient&) = delete;

  std::string port_name() const;
  // Out: queues a message for the next process cycle.
  void send(const Bytes& message);
  // In: connects the given output port to this input.
  bool connect_from(const std::string& source);
  // In: everything received so far, in order.
  std::vector<Bytes> received() const;
  // Called in the process thread for every message received (In) or written (Out),
  // with the JACK time of the cycle in microseconds; for the benchmark.
  std::function<void(const Bytes&, jack_time_t)> on_event;

 private:
  static int process(jack_nframes_t frames, void* self);
  std::unique_ptr<linux_midi::JackClient> client_;
  std::atomic<jack_port_t*> port_{nullptr};
  Direction direction_;
  mutable std::mutex mutex_;
  std::vector<Bytes> outgoing_;
  std::vector<Bytes> received_;
};

}  // namespace kvd::testing
