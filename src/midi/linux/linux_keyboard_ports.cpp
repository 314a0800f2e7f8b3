/*
 * list() asks ALSA first and falls back to JACK; open() reads the flag it left, which points to
 * JACK until a listing on ALSA succeeds.
 */
#include "midi/linux/linux_keyboard_ports.hpp"

namespace kvd {

std::vector<PortEntry> LinuxKeyboardPorts::list() {
  auto ports = alsa_.list();
  listed_on_alsa_.store(ports.has_value());
  return ports ? std::move(*ports) : jack_->list_keyboard_ports();
}

KeyboardOpening LinuxKeyboardPorts::open(const PortEntry& entry, KeyboardDelivery deliver) {
  return listed_on_alsa_.load() ? open_alsa_keyboard(entry, std::move(deliver))
                                : jack_->connect_keyboard(entry, std::move(deliver));
}

}  // namespace kvd
