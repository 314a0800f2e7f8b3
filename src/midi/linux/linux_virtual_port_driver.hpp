#pragma once

#include <memory>

#include "midi/linux/jack_client.hpp"
#include "midi/virtual_port_driver.hpp"

namespace kvd {

// The virtual port on Linux: an ALSA sequencer port through RtMidi when the
// machine has a sequencer, otherwise the port of Korvanda's JACK client,
// which it shares with the keyboard ports.
class LinuxVirtualPortDriver final : public VirtualPortDriver {
 public:
  explicit LinuxVirtualPortDriver(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {}
  PortAttempt open(const std::string& name, PortLostCallback on_lost) override;

 private:
  std::shared_ptr<JackClient> jack_;
};

}  // namespace kvd
