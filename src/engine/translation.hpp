#pragma once

#include <cstdint>
#include <span>

#include "engine/bridge.hpp"

namespace kvd {

// The 14-bit pitch-bend value for a bend in cents, with +-200 cents as the full
// range (the bend range the port sets up at the DAW): -50 -> 6144, 0 -> 8192.
std::uint16_t bend_value(std::int32_t cents);

// One message from the keyboard, status byte first: transposed, quarter-flat
// keys bent 50 cents down just before their note-on, folded onto channel 1 and
// sent to the DAW. Allocates nothing for notes and never waits on anything but
// the engine's own locks and the port.
void handle_keyboard_message(Bridge& bridge, std::span<const std::uint8_t> message);

}  // namespace kvd
