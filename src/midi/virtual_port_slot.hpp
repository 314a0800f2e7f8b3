#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "engine/daw_bytes.hpp"
#include "midi/virtual_port.hpp"

namespace kvd {

// The slot through which keys and the engine's own messages reach the
// "Korvanda" port: empty until the port is up, when its set-up messages have
// gone out already, so nothing reaches the DAW before them. Its lock (the
// output lock) is taken under the engine's control lock, never the other way
// round, and held for one message at a time.
class VirtualPortSlot final : public DawSink {
 public:
  void install(std::shared_ptr<VirtualPort> port) {
    std::shared_ptr<VirtualPort> old;
    {
      std::lock_guard lock(lock_);
      old = std::exchange(port_, std::move(port));
    }
    // A port let go here is closed outside the lock.
  }
  bool up() {
    std::lock_guard lock(lock_);
    return port_ != nullptr;
  }
  // Sends one message; with no port up it is dropped silently.
  void send(std::span<const std::uint8_t> message) noexcept override {
    std::lock_guard lock(lock_);
    if (port_) port_->send(message);
  }
  // Sends the messages in order, under one hold of the lock.
  void send_all(const DawBytes& bytes) noexcept override {
    std::lock_guard lock(lock_);
    if (!port_) return;
    bytes.for_each([&](std::span<const std::uint8_t> m) { port_->send(m); });
  }
  // Waits for the port in the slot, outside the slot's lock.
  void drain(std::chrono::milliseconds limit) noexcept override {
    std::shared_ptr<VirtualPort> port;
    {
      std::lock_guard lock(lock_);
      port = port_;
    }
    if (port) port->drain(limit);
  }

 private:
  std::mutex lock_;
  std::shared_ptr<VirtualPort> port_;
};

}  // namespace kvd
