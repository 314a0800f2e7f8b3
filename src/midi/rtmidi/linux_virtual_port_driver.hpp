#pragma once

#include "midi/virtual_port_driver.hpp"

namespace kvd::linux_midi {

// The virtual port on Linux: an ALSA sequencer port through RtMidi when the
// machine has a sequencer, otherwise a JACK port.
class LinuxVirtualPortDriver final : public VirtualPortDriver {
 public:
  PortAttempt open(const std::string& name, PortLostCallback on_lost) override;
};

}  // namespace kvd::linux_midi
