#pragma once

#include <memory>
#include <vector>

#include "midi/keyboard_ports.hpp"
#include "midi/windows/winmm_api.hpp"

namespace kvd {

// The MIDI input devices of WinMM. An entry's name is the device's product
// name, its id the device interface path the driver reports (both UTF-8);
// a device that will not tell either is left out.
class WinMmKeyboardPorts final : public KeyboardPorts {
 public:
  WinMmKeyboardPorts() : api_(system_winmm()) {}
  explicit WinMmKeyboardPorts(WinMmApi api) : api_(api) {}

  std::vector<PortEntry> list() override;
  KeyboardOpening open(const PortEntry& entry, KeyboardDelivery deliver) override;

 private:
  WinMmApi api_;
};

}  // namespace kvd
