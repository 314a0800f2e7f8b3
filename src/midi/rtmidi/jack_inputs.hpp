#pragma once

#include <memory>
#include <vector>

#include "midi/keyboard_inputs.hpp"

namespace kvd::linux_midi {

// The JACK server's MIDI output ports (the sources a keyboard plays into), in
// the server's order; name and id are both the full "client:port" name.
std::vector<PortEntry> list_jack_inputs();

// Connects the named source to an input port of a client of our own and
// delivers what arrives from JACK's process thread. Closing is safe after the
// server has died (the client is then only closed, nothing is unregistered).
std::unique_ptr<KeyboardConnection> open_jack_input(const PortEntry& entry,
                                                    KeyboardDelivery deliver);

}  // namespace kvd::linux_midi
