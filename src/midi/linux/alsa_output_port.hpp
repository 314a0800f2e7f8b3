#pragma once

#include <string>

#include "midi/virtual_port_driver.hpp"

namespace kvd {

// Opens a virtual ALSA sequencer port called name through RtMidi.
PortAttempt open_alsa_output(const std::string& name);

}  // namespace kvd
