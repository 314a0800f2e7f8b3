#pragma once

#include <cstdint>
#include <string>

namespace kvd {

// Whether Korvanda may connect a port of its own accord. A device's port
// may be; another program's output may only be connected once the user has
// chosen it, or Korvanda would take a sequencer's or a DAW's output for the
// keyboard.
enum class AutoPick : std::uint8_t { Allowed, UserOnly };

// One MIDI input as the platform lists it: the name the user sees and an id
// that tells two ports of the same name apart and stays put while it exists.
struct PortEntry {
  std::string name;
  std::string id;
  AutoPick auto_pick = AutoPick::Allowed;
  friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

}  // namespace kvd
