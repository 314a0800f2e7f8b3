#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/detached_thread.hpp"
#include "engine/engine.hpp"
#include "fakes.hpp"
#include "jack_harness.hpp"
#include "midi/keyboard_worker.hpp"
#include "midi/linux/jack_client.hpp"
#include "midi/linux/linux_keyboard_ports.hpp"
#include "midi/linux/linux_virtual_port_driver.hpp"
#include "midi/virtual_port_worker.hpp"

namespace kvd::testing {

// Holds the port's set-up until it is opened; opening twice is harmless.
class SetupGate {
 public:
  void open() {
    open_.store(true);
    open_.notify_all();
  }
  void wait() const { open_.wait(false); }

 private:
  std::atomic<bool> open_{false};
};

// The DAW that the next port is connected to. A test that restarts the server
// empties it before and seats the new server's DAW after.
class DawSeat {
 public:
  explicit DawSeat(MidiPeer* daw) : daw_(daw) {}
  void seat(MidiPeer* daw) {
    std::lock_guard lock(mutex_);
    daw_ = daw;
  }
  // Waits for a DAW to be seated; null if none comes.
  MidiPeer* wait() const {
    MidiPeer* daw = nullptr;
    eventually([&] {
      std::lock_guard lock(mutex_);
      daw = daw_;
      return daw != nullptr;
    });
    return daw;
  }

 private:
  mutable std::mutex mutex_;
  MidiPeer* daw_;
};

// The real port driver, except that once the port exists it connects the
// test's DAW to it and waits until a probe sent through the port has arrived
// (a new connection takes effect only from a later JACK cycle on), so the DAW
// hears the very first messages the engine sends. With a gate, open then
// waits for it before the worker may send the set-up.
class DawConnectingDriver final : public VirtualPortDriver {
 public:
  DawConnectingDriver(std::shared_ptr<DawSeat> seat, std::shared_ptr<VirtualPortDriver> real,
                      std::shared_ptr<SetupGate> gate = nullptr)
      : real_(std::move(real)), seat_(std::move(seat)), gate_(std::move(gate)) {}
  PortAttempt open(const std::string& name, PortLostCallback on_lost) override {
    PortAttempt attempt = real_->open(name, std::move(on_lost));
    if (!attempt.ok()) return attempt;
    if (MidiPeer* daw = seat_->wait()) {
      eventually([&] { return daw->connect_from(name + ":" + name); });
      eventually([&] {
        attempt.value()->send(LIVENESS_PROBE);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !daw->messages().empty();
      });
    }
    if (gate_) gate_->wait();
    return attempt;
  }

 private:
  std::shared_ptr<VirtualPortDriver> real_;
  std::shared_ptr<DawSeat> seat_;
  std::shared_ptr<SetupGate> gate_;
};

// Plays the probe on the keyboard until it comes out at the DAW: from then on
// the keyboard's new connection is in JACK's running graph.
// A probe other than the usual one suits an output mode that would not pass
// the usual one on.
inline bool keyboard_reaches(MidiPeer& keyboard, const MidiPeer& daw,
                             const Bytes& probe = KEYBOARD_PROBE) {
  return eventually([&] {
    keyboard.send(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto all = daw.messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const PeerMessage& m) { return m.bytes == probe; });
  });
}

// The engine's two MIDI workers on one Engine, as engine start-up runs them,
// with short intervals, the port driver and the keyboard inputs sharing one
// JACK client as the program's do; stopped and joined when the object goes.
class EngineUnderTest {
 public:
  static constexpr std::chrono::milliseconds INTERVAL{100};
  // How often the port worker looks at its port (a DAW newly connected, the
  // server gone).
  static constexpr std::chrono::milliseconds WATCH_INTERVAL{20};
  // Held: the port opens, but its set-up (and so every key) waits for release_setup().
  enum class Setup { AtOnce, Held };

  // No DAW is connected to the port.
  EngineUnderTest() { start(real_driver_); }
  // The DAW is connected to the port before anything is sent through it.
  explicit EngineUnderTest(MidiPeer& daw, Setup setup = Setup::AtOnce) {
    if (setup == Setup::AtOnce) gate_->open();
    seat_->seat(&daw);
    start(std::make_shared<DawConnectingDriver>(seat_, real_driver_, gate_));
  }
  ~EngineUnderTest() { stop(); }

  // Stops the workers, then the publisher, as the program would, waiting for
  // each only until a deadline: a worker stuck in a libjack call to a hung
  // server is let go. True when every thread ended in time.
  bool stop() {
    release_setup();  // a held port worker must not keep the stop waiting
    keyboard_worker_.request_stop();
    port_worker_.request_stop();
    const auto workers_by = std::chrono::steady_clock::now() + StoppableThread::STOP_WAIT;
    bool ended = keyboard_worker_.stop_by(workers_by);
    ended = port_worker_.stop_by(workers_by) && ended;
    return publisher_.stop_by(std::chrono::steady_clock::now() + StoppableThread::STOP_WAIT) &&
           ended;
  }
  // Every thread has ended, also one that stop() let go.
  bool workers_ended() const {
    return keyboard_worker_.ended() && port_worker_.ended() && publisher_.ended();
  }

  void release_setup() { gate_->open(); }
  // The DAW that the port opened next is connected to (with a DAW only);
  // null: the next port waits for one.
  void connect_next_port_to(MidiPeer* daw) { seat_->seat(daw); }

  std::vector<std::string> logs() const { return emitter->payloads_of("log"); }
  int log_count(const std::string& text) const {
    const auto all = logs();
    return static_cast<int>(std::count(all.begin(), all.end(), "\"" + text + "\""));
  }
  Status status() const { return engine->get_status(); }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<Engine> engine = Engine::create(emitter);
  std::shared_ptr<VirtualPort> virtual_port = std::make_shared<VirtualPort>();

 private:
  void start(std::shared_ptr<VirtualPortDriver> driver) {
    engine->connect_output(virtual_port);
    publisher_ = StoppableThread("UI publisher", [engine = engine](std::stop_token stop) {
      engine->run_ui_publisher(std::move(stop));
    });
    port_worker_ = StoppableThread("virtual port worker", [engine = engine, port = virtual_port,
                                                           driver](std::stop_token stop) {
      virtual_port_worker(engine, driver, port, {INTERVAL, stoppable_pause(stop), WATCH_INTERVAL});
    });
    keyboard_worker_ = StoppableThread("keyboard worker", [engine = engine, port = virtual_port,
                                                           inputs = inputs_](std::stop_token stop) {
      keyboard_worker(engine, engine, inputs, port, {INTERVAL, stop, {}});
    });
  }

  std::shared_ptr<JackClient> jack_ = std::make_shared<JackClient>();
  std::shared_ptr<VirtualPortDriver> real_driver_ = std::make_shared<LinuxVirtualPortDriver>(jack_);
  std::shared_ptr<KeyboardPorts> inputs_ = std::make_shared<LinuxKeyboardPorts>(jack_);
  std::shared_ptr<SetupGate> gate_ = std::make_shared<SetupGate>();
  std::shared_ptr<DawSeat> seat_ = std::make_shared<DawSeat>(nullptr);
  StoppableThread publisher_;
  StoppableThread port_worker_;
  StoppableThread keyboard_worker_;
};

}  // namespace kvd::testing
