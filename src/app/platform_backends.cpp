/*
 * Supplies the Linux MIDI objects and the Avahi browser factory behind platform-neutral types;
 * each MIDI call constructs a new object that the caller shares ownership of.
 */
#include "app/platform_backends.hpp"

#include "midi/rtmidi/linux_keyboard_inputs.hpp"
#include "midi/rtmidi/linux_virtual_port_driver.hpp"
#include "phone/avahi/avahi_browser.hpp"

namespace kvd {

std::shared_ptr<VirtualPortDriver> platform_port_driver() {
  return std::make_shared<linux_midi::LinuxVirtualPortDriver>();
}

std::shared_ptr<KeyboardInputs> platform_keyboard_inputs() {
  return std::make_shared<linux_midi::LinuxKeyboardInputs>();
}

MdnsBrowserFactory platform_mdns_browser() { return avahi::create_browser; }

}  // namespace kvd
