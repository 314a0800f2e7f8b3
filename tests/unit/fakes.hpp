#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/translation.hpp"
#include "engine_probe.hpp"
#include "midi/virtual_port.hpp"

namespace kvd::testing {

using Bytes = std::vector<std::uint8_t>;

struct Emitted {
  std::string event;
  std::string payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

// Records every event; can be told to report failure or to throw.
class RecordingEmitter final : public EventEmitter {
 public:
  enum class Mode { Deliver, Refuse, Throw };

  bool emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Throw) throw std::runtime_error("window gone");
    if (mode_ == Mode::Refuse) return false;
    events_.push_back({std::string(event), std::string(payload)});
    return true;
  }
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads_of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Deliver;
  std::vector<Emitted> events_;
};

// What a port backend was handed, shared so that it outlives the port.
struct PortLog {
  std::mutex mutex;
  std::vector<Bytes> sent;
  bool closed = false;
  bool new_reader = false;                        // a DAW connected since the port was last asked
  std::vector<std::chrono::milliseconds> drains;  // the limit of each drain asked for
  std::function<void()> while_draining;  // run as a drain waits, outside the mutex; set before

  std::vector<Bytes> messages() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

class RecordingVirtualPortHandle final : public VirtualPortHandle {
 public:
  explicit RecordingVirtualPortHandle(std::shared_ptr<PortLog> log) : log_(std::move(log)) {}
  ~RecordingVirtualPortHandle() override {
    std::lock_guard lock(log_->mutex);
    log_->closed = true;
  }
  void send(std::span<const std::uint8_t> message) noexcept override {
    std::lock_guard lock(log_->mutex);
    log_->sent.emplace_back(message.begin(), message.end());
  }
  bool take_new_reader() noexcept override {
    std::lock_guard lock(log_->mutex);
    return std::exchange(log_->new_reader, false);
  }
  void drain(std::chrono::milliseconds limit) noexcept override {
    {
      std::lock_guard lock(log_->mutex);
      log_->drains.push_back(limit);
    }
    if (log_->while_draining) log_->while_draining();
  }

 private:
  std::shared_ptr<PortLog> log_;
};

// Polls until pred holds or the limit passes; for what another thread does.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A clock that moves only when the test moves it.
class FakeClock final : public Clock {
 public:
  MonoTime now() const override { return now_; }
  template <class Duration>
  void advance(Duration d) {
    now_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  void set(MonoTime t) { now_ = t; }

 private:
  MonoTime now_{std::chrono::hours(1)};
};

// The publisher thread the program runs, for tests whose workers run on
// threads of their own; stopped (after a last drain) when the test ends.
class RunningPublisher {
 public:
  explicit RunningPublisher(std::shared_ptr<Engine> engine)
      : thread_([engine](std::stop_token stop) { engine->run_ui_publisher(stop); }) {}

 private:
  std::jthread thread_;
};

// An engine wired to fakes, with a recording handle in the virtual port (or not). No publisher
// thread runs: events() drains the UI queue into the recording emitter on the
// test's own thread, so what the window would see is checked in order.
struct EngineFixture {
  explicit EngineFixture(bool port_up = true) {
    engine = Engine::create(emitter, clock);
    engine->connect_output(virtual_port);
    if (port_up) virtual_port->install(std::make_unique<RecordingVirtualPortHandle>(port));
  }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<PortLog> port = std::make_shared<PortLog>();
  std::shared_ptr<VirtualPort> virtual_port = std::make_shared<VirtualPort>();
  std::shared_ptr<Engine> engine;

  // One keyboard message through the engine and out of the port, as a
  // keyboard backend plays it.
  void play(const Bytes& message) { engine->handle_keyboard_message(message, *virtual_port); }

  std::vector<Emitted> events() {
    engine->drain_ui_events();
    return emitter->events();
  }
  std::vector<std::string> payloads_of(const std::string& name) {
    engine->drain_ui_events();
    return emitter->payloads_of(name);
  }
  void clear_events() {
    engine->drain_ui_events();
    emitter->clear();
  }

  ControlState control() {
    return EngineProbe::control(*engine).with([](const ControlState& c) { return c; });
  }
  Connections connections() {
    return EngineProbe::status(*engine).with(
        [](const EngineProbe::ConnectionState& s) { return s.shown; });
  }
};

}  // namespace kvd::testing
