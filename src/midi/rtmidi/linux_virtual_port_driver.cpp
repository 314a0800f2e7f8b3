/*
 * Asks which MIDI system is running on each attempt, so a retry may use another backend.
 */
#include "midi/rtmidi/linux_virtual_port_driver.hpp"

#include "midi/rtmidi/alsa_output_port.hpp"
#include "midi/rtmidi/jack_output_port.hpp"
#include "midi/rtmidi/midi_system.hpp"

namespace kvd::linux_midi {

PortAttempt LinuxVirtualPortDriver::open(const std::string& name, PortLostCallback on_lost) {
  const auto api = running_midi_api();
  if (!api) return {nullptr, std::string(NO_MIDI_SYSTEM)};
  // on_lost is not handed on: an ALSA port reports no loss.
  if (*api == RtMidi::LINUX_ALSA) return open_alsa_output(name);
  return open_jack_output(name, std::move(on_lost));
}

}  // namespace kvd::linux_midi
