/*
 * Chooses ALSA or JACK anew at each listing and leaves the choice in an atomic flag, which open()
 * follows instead of probing for itself.
 */
#include "midi/linux/linux_keyboard_inputs.hpp"

namespace kvd {

std::vector<PortEntry> LinuxKeyboardInputs::list() {
  auto ports = alsa_.list();
  listed_on_alsa_.store(ports.has_value());
  return ports ? std::move(*ports) : jack_->list_sources();
}

KeyboardOpening LinuxKeyboardInputs::open(const PortEntry& entry, KeyboardDelivery deliver) {
  return listed_on_alsa_.load() ? open_alsa_input(entry, std::move(deliver))
                                : jack_->connect_keyboard(entry, std::move(deliver));
}

}  // namespace kvd
