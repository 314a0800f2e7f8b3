/*
 * Binds the platform-neutral MIDI and mDNS types to their Windows implementations; each MIDI call
 * constructs a new object, while the browser comes as a factory.
 */
#include "app/platform_backends.hpp"
#include "midi/windows/te_virtual_midi_driver.hpp"
#include "midi/windows/winmm_keyboard_ports.hpp"
#include "phone/dnsapi/dnssd_browser.hpp"

namespace kvd {

std::shared_ptr<VirtualPortDriver> platform_port_driver() {
  return std::make_shared<TeVirtualMidiDriver>();
}

std::shared_ptr<KeyboardPorts> platform_keyboard_ports() {
  return std::make_shared<WinMmKeyboardPorts>();
}

MdnsBrowserFactory platform_mdns_browser() { return dnsapi::create_browser; }

}  // namespace kvd
