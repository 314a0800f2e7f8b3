#pragma once

#include <memory>

#include "engine/daw_bytes.hpp"
#include "engine/guarded.hpp"
#include "midi/virtual_port.hpp"

namespace kvd {

// The slot through which translated keys reach the "Korvanda" port: empty
// until the port is up, when its set-up messages have gone out already, so no
// key can reach the DAW before them. Its lock (the output lock) is held for
// one message set at a time, so a bend and its note-on leave back to back.
class VirtualPortSlot {
 public:
  void install(std::shared_ptr<VirtualPort> port) {
    slot_.with([&](std::shared_ptr<VirtualPort>& s) { s = std::move(port); });
  }
  bool up() {
    return slot_.with([](const std::shared_ptr<VirtualPort>& s) { return s != nullptr; });
  }
  // Sends the messages in order; with no port up they are dropped silently.
  void send(const DawBytes& bytes) noexcept {
    slot_.with([&](const std::shared_ptr<VirtualPort>& port) {
      if (!port) return;
      bytes.for_each([&](std::span<const std::uint8_t> m) {
        port->send(m.data(), static_cast<std::uint32_t>(m.size()));
      });
    });
  }

 private:
  Guarded<std::shared_ptr<VirtualPort>> slot_;
};

}  // namespace kvd
