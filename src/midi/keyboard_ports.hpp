#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/daw_bytes.hpp"
#include "midi/keyboard_connection.hpp"
#include "midi/port_entry.hpp"

namespace kvd {

// Where an open keyboard's messages go, each whole, status byte first, on a
// thread of the backend. play runs the engine (time code and clock are
// dropped there) and hands the DAW's bytes to the sink it is given: a backend
// that owns the virtual port (JACK) writes them itself in the same cycle, any
// other plays into the virtual port given here.
struct KeyboardDelivery {
  std::function<void(std::span<const std::uint8_t>, DawSink&)> play;
  std::shared_ptr<DawSink> output;
  // Called by a backend that learns the connection may be gone (its keyboard
  // port went away), from a thread of its own that is not real-time: the
  // worker then asks lost() at once rather than at its next scan. May be empty.
  std::function<void()> look_now;

  void operator()(std::span<const std::uint8_t> message) const {
    if (output) play(message, *output);
  }
};

// What opening a keyboard gave: the open connection, or why not.
using KeyboardOpening = Result<std::unique_ptr<KeyboardConnection>>;

// Why a keyboard could not be opened when its port is not listed any more.
inline Failure keyboard_not_listed(const PortEntry& entry) {
  return Failure{"'" + entry.name + "' (" + entry.id + ") is no longer listed"};
}

// The platform's keyboard ports: the MIDI system's ports a keyboard can be
// opened from.
class KeyboardPorts {
 public:
  virtual ~KeyboardPorts() = default;
  // The keyboard ports that exist now, in a stable order; empty when none can be read.
  virtual std::vector<PortEntry> list() = 0;
  // Opens the keyboard port listed now under entry's name and id, or says why not
  // (it is gone, or will not open).
  virtual KeyboardOpening open(const PortEntry& entry, KeyboardDelivery deliver) = 0;
};

}  // namespace kvd
