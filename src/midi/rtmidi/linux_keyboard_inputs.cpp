#include "midi/rtmidi/linux_keyboard_inputs.hpp"

#include "midi/rtmidi/alsa_inputs.hpp"
#include "midi/rtmidi/jack_inputs.hpp"
#include "midi/rtmidi/midi_system.hpp"

namespace kvd::linux_midi {

std::vector<PortEntry> LinuxKeyboardInputs::list() {
  const auto api = running_midi_api();
  if (!api) return {};
  return *api == RtMidi::LINUX_ALSA ? list_alsa_inputs() : list_jack_inputs();
}

std::unique_ptr<KeyboardConnection> LinuxKeyboardInputs::open(const PortEntry& entry,
                                                              KeyboardDelivery deliver) {
  const auto api = running_midi_api();
  if (!api) return nullptr;
  return *api == RtMidi::LINUX_ALSA ? open_alsa_input(entry, std::move(deliver))
                                    : open_jack_input(entry, std::move(deliver));
}

}  // namespace kvd::linux_midi
