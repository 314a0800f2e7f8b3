#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/daw_bytes.hpp"

namespace kvd {

// What the virtual port worker tells the engine. Attempt numbers start at 1
// and grow with every open. The Engine's side of it is in port_facts.cpp.
class PortFacts {
 public:
  virtual void port_failed(const std::string& failure) = 0;
  // False, and nothing shown, when the MIDI system took this attempt's port
  // away already: the window must not show a dead port as the output.
  virtual bool port_up(const std::string& name, std::uint64_t attempt, bool after_failure) = 0;
  virtual void port_lost(const std::string& reason, std::uint64_t attempt) = 0;
  // A port opened: the output mode's set-up goes to it, then take_keys puts
  // it where keys and changes reach it, both under the control lock, so that
  // nothing reaches the DAW ahead of the set-up.
  virtual void open_output(DawSink& port, const std::function<void()>& take_keys) = 0;
  // A DAW connected to the port after it came up: it gets the set-up too.
  virtual void daw_connected() = 0;

 protected:
  ~PortFacts() = default;
};

}  // namespace kvd
