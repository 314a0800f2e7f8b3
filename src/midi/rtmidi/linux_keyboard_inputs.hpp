#pragma once

#include "midi/keyboard_inputs.hpp"

namespace kvd::linux_midi {

// MIDI inputs on the ALSA sequencer when the machine has one (through
// RtMidi), otherwise on a running JACK server (through libjack).
class LinuxKeyboardInputs final : public KeyboardInputs {
 public:
  std::vector<PortEntry> list() override;
  std::unique_ptr<KeyboardConnection> open(const PortEntry& entry,
                                           KeyboardDelivery deliver) override;
};

}  // namespace kvd::linux_midi
