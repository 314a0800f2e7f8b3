#include "app/platform_backends.hpp"

#include "midi/linux/jack_client.hpp"
#include "midi/linux/linux_keyboard_ports.hpp"
#include "midi/linux/linux_virtual_port_driver.hpp"
#include "phone/avahi/avahi_browser.hpp"

namespace kvd {
namespace {

// On JACK the virtual port and the open keyboard are one client: made once,
// shared by the driver and the keyboard ports.
std::shared_ptr<JackClient> shared_jack_client() {
  static const auto client = std::make_shared<JackClient>();
  return client;
}

}  // namespace

std::shared_ptr<VirtualPortDriver> platform_port_driver() {
  return std::make_shared<LinuxVirtualPortDriver>(shared_jack_client());
}

std::shared_ptr<KeyboardPorts> platform_keyboard_ports() {
  return std::make_shared<LinuxKeyboardPorts>(shared_jack_client());
}

MdnsBrowserFactory platform_mdns_browser() { return avahi::create_browser; }

}  // namespace kvd
