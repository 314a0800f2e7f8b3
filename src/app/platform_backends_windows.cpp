#include "app/platform_backends.hpp"
#include "midi/windows/te_virtual_midi_driver.hpp"
#include "midi/windows/winmm_keyboard_inputs.hpp"
#include "phone/dnsapi/dnssd_browser.hpp"

namespace kvd {

std::shared_ptr<VirtualPortDriver> platform_port_driver() {
  return std::make_shared<TeVirtualMidiDriver>();
}

std::shared_ptr<KeyboardInputs> platform_keyboard_inputs() {
  return std::make_shared<WinMmKeyboardInputs>();
}

MdnsBrowserFactory platform_mdns_browser() { return dnsapi::create_browser; }

}  // namespace kvd
