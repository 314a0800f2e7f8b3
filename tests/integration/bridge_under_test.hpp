#pragma once

#include <algorithm>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/bridge.hpp"
#include "fakes.hpp"
#include "jack_harness.hpp"
#include "midi/keyboard_worker.hpp"
#include "midi/rtmidi/linux_keyboard_inputs.hpp"
#include "midi/rtmidi/linux_virtual_port_driver.hpp"
#include "midi/virtual_port_worker.hpp"

namespace kvd::testing {

// The real port driver, except that once the port exists it waits for the
// test's DAW client to connect to it, so the DAW hears the very first messages.
class DawConnectingDriver final : public VirtualPortDriver {
 public:
  explicit DawConnectingDriver(MidiPeer& daw) : daw_(daw) {}
  PortAttempt open(const std::string& name, PortLostCallback on_lost) override {
    PortAttempt attempt = real_.open(name, std::move(on_lost));
    if (attempt.handle) eventually([&] { return daw_.connect_from(name + ":" + name); });
    return attempt;
  }

 private:
  linux_midi::LinuxVirtualPortDriver real_;
  MidiPeer& daw_;
};

// The engine's two MIDI workers on one Bridge, as engine start-up runs them,
// with short intervals; stopped and joined when the object goes.
class BridgeUnderTest {
 public:
  static constexpr std::chrono::milliseconds INTERVAL{100};

  explicit BridgeUnderTest(std::shared_ptr<VirtualPortDriver> driver =
                               std::make_shared<linux_midi::LinuxVirtualPortDriver>()) {
    port_worker_ = std::jthread([bridge = bridge, driver](std::stop_token stop) {
      virtual_port_worker(bridge, driver, {INTERVAL, stoppable_pause(stop)});
    });
    keyboard_worker_ = std::jthread([bridge = bridge](std::stop_token stop) {
      keyboard_worker(bridge, std::make_shared<linux_midi::LinuxKeyboardInputs>(),
                      {INTERVAL, stoppable_pause(stop)});
    });
  }

  std::vector<std::string> logs() const { return emitter->payloads_of("log"); }
  int log_count(const std::string& text) const {
    const auto all = logs();
    return static_cast<int>(std::count(all.begin(), all.end(), "\"" + text + "\""));
  }
  Status status() const { return status_snapshot(*bridge); }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<Bridge> bridge = Bridge::create(emitter);

 private:
  std::jthread port_worker_;
  std::jthread keyboard_worker_;
};

}  // namespace kvd::testing
