#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "midi/virtual_port.hpp"

namespace kvd {

// Called at most once by an open port whose MIDI system went away under it,
// with a text saying so; from a thread of the backend that holds no lock.
using PortLostCallback = std::function<void(const std::string& reason)>;

// What one attempt to open the virtual port gave: the handle, or why not.
using PortAttempt = Result<std::unique_ptr<VirtualPortHandle>>;

// Creates the virtual output port at the platform's MIDI system.
class VirtualPortDriver {
 public:
  virtual ~VirtualPortDriver() = default;
  virtual PortAttempt open(const std::string& name, PortLostCallback on_lost) = 0;
};

}  // namespace kvd
