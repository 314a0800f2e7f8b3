#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/wake_signal.hpp"

namespace kvd {

// The keyboard the user picked in the window. Each pick gets a new number, so
// a keyboard opened for an older pick is recognised and let go.
struct KeyboardPick {
  std::optional<std::string> name;  // the user's choice, if any
  std::uint64_t pick = 0;           // which choice it is
};

// What the keyboard worker tells the engine and asks of it. The Engine's side
// of it is in keyboard_facts.cpp.
class KeyboardFacts {
 public:
  virtual KeyboardPick keyboard_pick() = 0;
  // The open keyboard was let go because the list of keyboard ports changed under it.
  virtual void keyboard_ports_changed() = 0;
  // The candidates of a scan made without a connected keyboard.
  virtual void keyboards_listed(std::vector<std::string> candidates) = 0;
  // A keyboard opened for `pick`. False when the user has chosen again since:
  // the caller lets that keyboard go and the next scan follows the new choice.
  virtual bool keyboard_connected(const std::string& name, std::uint64_t pick) = 0;
  virtual void keyboard_busy(const std::string& name) = 0;
  virtual void keyboard_scan_failed(const std::string& why) = 0;
  // Queues a "status" event showing the Status record as it is when it leaves.
  virtual void publish_status() = 0;
  // Raised when the open keyboard must be let go (the user chose another) or
  // a new port may list keyboards of its own; the worker waits on it.
  virtual WakeSignal& keyboard_requests() = 0;

 protected:
  ~KeyboardFacts() = default;
};

}  // namespace kvd
