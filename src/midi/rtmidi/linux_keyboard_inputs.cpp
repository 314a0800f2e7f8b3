/*
 * Both calls ask midi_api() and go to ALSA or to the shared JACK client accordingly. The entry is
 * handed on unchanged, so it must be opened under the system that listed it.
 */
#include "midi/rtmidi/linux_keyboard_inputs.hpp"

#include "midi/rtmidi/alsa_inputs.hpp"
#include "midi/rtmidi/midi_system.hpp"

namespace kvd::linux_midi {

std::vector<PortEntry> LinuxKeyboardInputs::list() {
  return midi_api() == RtMidi::LINUX_ALSA ? list_alsa_inputs() : jack_->list_sources();
}

std::unique_ptr<KeyboardConnection> LinuxKeyboardInputs::open(const PortEntry& entry,
                                                              KeyboardDelivery deliver) {
  return midi_api() == RtMidi::LINUX_ALSA ? open_alsa_input(entry, std::move(deliver))
                                          : jack_->connect_keyboard(entry, std::move(deliver));
}

}  // namespace kvd::linux_midi
