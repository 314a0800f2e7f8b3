#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/control_state.hpp"
#include "engine/daw_bytes.hpp"
#include "engine/ui_event_queue.hpp"

namespace kvd {

// The 14-bit pitch-bend value for a bend in cents, with BEND_RANGE_SEMITONES
// (the range the port sets up at the DAW) as the full swing: -50 -> 6144,
// 0 -> 8192.
std::uint16_t bend_value(std::int32_t cents);

// What one keyboard message turns into.
struct Translation {
  DawBytes daw;
  std::optional<UiRecord> event;  // a maqam update or a note
};

// The translation itself, on the control state the caller holds: transposed,
// quarter-flat keys bent 50 cents down just before their note-on, folded onto
// channel 1. Reads the clock only for a quarter-flat control change.
Translation translate_keyboard_message(ControlState& control, const Clock& clock,
                                       std::span<const std::uint8_t> message);

}  // namespace kvd
