#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/worker_pause.hpp"
#include "engine/port_facts.hpp"
#include "midi/virtual_port_driver.hpp"
#include "midi/virtual_port_slot.hpp"

namespace kvd {

inline constexpr std::string_view VIRTUAL_PORT_NAME = "Korvanda";

struct VirtualPortWorkerOptions {
  std::chrono::milliseconds retry_interval{3000};
  Pause pause = stoppable_pause();
  // How often an open port is looked at: gone, or a DAW newly connected.
  std::chrono::milliseconds watch_interval{200};
};

// Opens the "Korvanda" port, retrying after every failure (each new failure
// text is reported once), has the engine send the output mode's set-up and
// puts the port into the output slot. While the port is up it looks once per
// watch interval whether a DAW connected to it (which gets the set-up again)
// and whether the MIDI system took it away (a JACK server that stopped); then
// it empties the slot and opens a new port the same way. Returns when the
// pause asks it to stop. Never throws.
void virtual_port_worker(std::shared_ptr<PortFacts> facts,
                         std::shared_ptr<VirtualPortDriver> driver,
                         std::shared_ptr<VirtualPortSlot> output,
                         VirtualPortWorkerOptions options = {});

}  // namespace kvd
