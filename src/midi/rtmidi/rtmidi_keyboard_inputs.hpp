#pragma once

#include "midi/keyboard_inputs.hpp"

namespace kvd::linux_midi {

// MIDI inputs through RtMidi, on the ALSA sequencer when the machine has one,
// otherwise on a JACK server. The id of a port is its ALSA "client:port"
// address or its full JACK port name.
class RtMidiKeyboardInputs final : public KeyboardInputs {
 public:
  std::vector<PortEntry> list() override;
  std::unique_ptr<KeyboardConnection> open(const PortEntry& entry,
                                           KeyboardDelivery deliver) override;
};

// Splits RtMidi's ALSA port name "Client:Port 20:0" into the name before the
// last space and the address after it.
PortEntry alsa_port_entry(const std::string& rtmidi_name);

}  // namespace kvd::linux_midi
