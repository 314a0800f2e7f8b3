#pragma once

#include <string>

#include "midi/virtual_port_driver.hpp"

namespace kvd::linux_midi {

// Text of the one line that says the JACK server went away under the port.
inline constexpr const char* JACK_OUTPUT_LOST = "JACK server stopped - output to the DAW lost";

// Opens a JACK client and MIDI output port, both called name. The port is
// written from a lock-free ring buffer in JACK's process callback, so sending
// never waits: a message that does not fit (the server stalled) is dropped,
// and once the server has gone every message is dropped and on_lost is told.
PortAttempt open_jack_output(const std::string& name, PortLostCallback on_lost);

}  // namespace kvd::linux_midi
