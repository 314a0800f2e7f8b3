#pragma once

#include <memory>
#include <string>
#include <vector>

#include "midi/keyboard_inputs.hpp"

namespace kvd::linux_midi {

// The ALSA sequencer's readable ports through RtMidi, in its order; the id of
// a port is its "client:port" address.
std::vector<PortEntry> list_alsa_inputs();

// Subscribes an RtMidi input to the port listed now under entry's name and id.
std::unique_ptr<KeyboardConnection> open_alsa_input(const PortEntry& entry,
                                                    KeyboardDelivery deliver);

// Splits RtMidi's ALSA port name "Client:Port 20:0" into the name before the
// last space and the address after it.
PortEntry alsa_port_entry(const std::string& rtmidi_name);

}  // namespace kvd::linux_midi
