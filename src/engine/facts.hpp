#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/bridge.hpp"

namespace kvd {

// What the workers tell the engine about the outside world. Each fact changes
// the Status record and queues its log line (every log line the engine writes
// about its connections is composed here) and a status.

// The virtual port: attempt numbers start at 1 and grow with every open.
void port_failed(Bridge& bridge, const std::string& failure);
// False, and nothing shown, when the MIDI system took this attempt's port
// away already: the window must not show a dead port as the output.
bool port_up(Bridge& bridge, const std::string& name, std::uint64_t attempt, bool after_failure);
void port_lost(Bridge& bridge, const std::string& reason, std::uint64_t attempt);

// The keyboard.
struct KeyboardPick {
  std::optional<std::string> name;  // the user's choice, if any
  std::uint64_t pick = 0;           // which choice it is
};
KeyboardPick keyboard_pick(Bridge& bridge);
// The open keyboard was let go because the list of inputs changed under it.
void keyboard_ports_changed(Bridge& bridge);
// The candidates of a scan made without a connected keyboard.
void keyboards_listed(Bridge& bridge, std::vector<std::string> candidates);
// A keyboard opened for `pick`. False when the user has chosen again since:
// the caller lets that keyboard go and the next scan follows the new choice.
bool keyboard_connected(Bridge& bridge, const std::string& name, std::uint64_t pick);
void keyboard_busy(Bridge& bridge, const std::string& name);
void keyboard_scan_failed(Bridge& bridge, const std::string& why);

// The phones.
void iphone_session(Bridge& bridge, const std::string& name, bool connected);
// A datagram came from an Android phone; only the first one changes anything.
void android_seen(Bridge& bridge);

}  // namespace kvd
