#pragma once

#include <atomic>
#include <memory>

#include "midi/keyboard_ports.hpp"
#include "midi/linux/alsa_keyboard_ports.hpp"
#include "midi/linux/jack_client.hpp"

namespace kvd {

// Keyboard ports on the ALSA sequencer when the machine has one (listed by a
// client of our own, opened through RtMidi), otherwise the keyboard ports on
// the JACK server, played into the in port of Korvanda's JACK client that the
// virtual port driver opens: none while it is not open. A keyboard port is
// opened on the system that listed it last.
class LinuxKeyboardPorts final : public KeyboardPorts {
 public:
  explicit LinuxKeyboardPorts(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {}
  std::vector<PortEntry> list() override;
  KeyboardOpening open(const PortEntry& entry, KeyboardDelivery deliver) override;

 private:
  std::shared_ptr<JackClient> jack_;
  AlsaPortListing alsa_;
  std::atomic<bool> listed_on_alsa_{false};
};

}  // namespace kvd
