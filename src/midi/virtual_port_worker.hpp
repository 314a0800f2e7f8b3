#pragma once

#include <chrono>
#include <memory>

#include "base/worker_pause.hpp"
#include "engine/port_facts.hpp"
#include "midi/virtual_port.hpp"
#include "midi/virtual_port_driver.hpp"

namespace kvd {

struct VirtualPortWorkerOptions {
  std::chrono::milliseconds retry_interval{3000};
  Pause pause = stoppable_pause();
  // How often an open port is looked at: gone, or a DAW newly connected.
  std::chrono::milliseconds watch_interval{200};
};

// Opens a handle for the virtual port under its name with the driver,
// retrying after every failure (each new failure text is reported once), has
// the engine send the output mode's set-up to the handle and installs it in
// the port. While the handle is in it looks once per watch interval whether a
// DAW connected to it (which gets the set-up again) and whether the MIDI
// system took it away (a JACK server that stopped); then it empties the port
// and opens a new handle the same way. Returns when the pause asks it to
// stop. Never throws.
void virtual_port_worker(std::shared_ptr<PortFacts> facts,
                         std::shared_ptr<VirtualPortDriver> driver,
                         std::shared_ptr<VirtualPort> port, VirtualPortWorkerOptions options = {});

}  // namespace kvd
