#pragma once

#include <atomic>
#include <memory>

#include "midi/keyboard_inputs.hpp"
#include "midi/linux/alsa_inputs.hpp"
#include "midi/linux/jack_client.hpp"

namespace kvd {

// MIDI inputs on the ALSA sequencer when the machine has one (listed by a
// client of our own, opened through RtMidi), otherwise the sources on the
// JACK server, played into Korvanda's JACK client that the virtual port
// driver opens: none while it is not open. An input is opened on the system
// that listed it last.
class LinuxKeyboardInputs final : public KeyboardInputs {
 public:
  explicit LinuxKeyboardInputs(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {}
  std::vector<PortEntry> list() override;
  KeyboardOpening open(const PortEntry& entry, KeyboardDelivery deliver) override;

 private:
  std::shared_ptr<JackClient> jack_;
  AlsaPortListing alsa_;
  std::atomic<bool> listed_on_alsa_{false};
};

}  // namespace kvd
