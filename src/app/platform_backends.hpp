#pragma once

#include <memory>

#include "midi/keyboard_ports.hpp"
#include "midi/virtual_port_driver.hpp"
#include "phone/mdns_browser.hpp"

namespace kvd {

// This platform's MIDI system and mDNS browser (Linux: ALSA or JACK, Avahi;
// Windows: teVirtualMIDI, WinMM, DnsServiceBrowse).
std::shared_ptr<VirtualPortDriver> platform_port_driver();
std::shared_ptr<KeyboardPorts> platform_keyboard_ports();
MdnsBrowserFactory platform_mdns_browser();

}  // namespace kvd
