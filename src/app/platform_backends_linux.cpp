#include "app/platform_backends.hpp"

#include "midi/rtmidi/jack_bridge_client.hpp"
#include "midi/rtmidi/linux_keyboard_inputs.hpp"
#include "midi/rtmidi/linux_virtual_port_driver.hpp"
#include "phone/avahi/avahi_browser.hpp"

namespace kvd {
namespace {

// On JACK the port and the keyboard input are one client: made once, shared
// by the driver and the inputs.
std::shared_ptr<linux_midi::JackBridgeClient> jack_bridge_client() {
  static const auto client = std::make_shared<linux_midi::JackBridgeClient>();
  return client;
}

}  // namespace

std::shared_ptr<VirtualPortDriver> platform_port_driver() {
  return std::make_shared<linux_midi::LinuxVirtualPortDriver>(jack_bridge_client());
}

std::shared_ptr<KeyboardInputs> platform_keyboard_inputs() {
  return std::make_shared<linux_midi::LinuxKeyboardInputs>(jack_bridge_client());
}

MdnsBrowserFactory platform_mdns_browser() { return avahi::create_browser; }

}  // namespace kvd
