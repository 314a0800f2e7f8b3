/*
 * Picks the MIDI system at each open; on_lost goes to the JACK branch only, since the ALSA one
 * takes just the name.
 */
#include "midi/linux/linux_virtual_port_driver.hpp"

#include "midi/linux/alsa_output_port.hpp"
#include "midi/linux/midi_system.hpp"

namespace kvd {

PortAttempt LinuxVirtualPortDriver::open(const std::string& name, PortLostCallback on_lost) {
  if (midi_api() == RtMidi::LINUX_ALSA) return open_alsa_output(name);
  return jack_->open_port(name, std::move(on_lost));
}

}  // namespace kvd
