#pragma once

#include <memory>

#include "midi/keyboard_inputs.hpp"
#include "midi/rtmidi/jack_bridge_client.hpp"

namespace kvd::linux_midi {

// MIDI inputs on the ALSA sequencer when the machine has one (through
// RtMidi), otherwise the sources on the JACK server, played into the bridge's
// JACK client that the virtual port driver opens: none while it is not open.
class LinuxKeyboardInputs final : public KeyboardInputs {
 public:
  explicit LinuxKeyboardInputs(std::shared_ptr<JackBridgeClient> jack) : jack_(std::move(jack)) {}
  std::vector<PortEntry> list() override;
  std::unique_ptr<KeyboardConnection> open(const PortEntry& entry,
                                           KeyboardDelivery deliver) override;

 private:
  std::shared_ptr<JackBridgeClient> jack_;
};

}  // namespace kvd::linux_midi
