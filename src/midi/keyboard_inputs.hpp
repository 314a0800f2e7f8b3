#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "midi/keyboard_connection.hpp"

namespace kvd {

// One MIDI input as the platform lists it: the name the user sees and an id
// that tells two ports of the same name apart and stays put while it exists.
struct PortEntry {
  std::string name;
  std::string id;
  friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

// Receives each message of an open input, whole, status byte first, on a
// thread of the backend.
using KeyboardDelivery = std::function<void(std::span<const std::uint8_t>)>;

// The platform's MIDI inputs.
class KeyboardInputs {
 public:
  virtual ~KeyboardInputs() = default;
  // The inputs that exist now, in a stable order; empty when none can be read.
  virtual std::vector<PortEntry> list() = 0;
  // Opens the input listed now under entry's name and id, delivering every
  // message but time code and clock; null when it is gone or will not open.
  virtual std::unique_ptr<KeyboardConnection> open(const PortEntry& entry,
                                                   KeyboardDelivery deliver) = 0;
};

}  // namespace kvd
