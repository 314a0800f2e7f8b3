#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/control_state.hpp"
#include "engine/daw_bytes.hpp"
#include "engine/ui_event_queue.hpp"

namespace kvd {

// What one keyboard message turns into.
struct Translation {
  DawBytes daw;
  std::optional<UiRecord> event;  // a maqam update or a note
};

// The translation itself, on the control state the caller holds: transposed,
// keys tuned by the maqam in use in the output mode's way, the rest
// folded onto channel 1 (or the note's own channel). Reads the clock only for
// a quarter-flat control change.
Translation translate_keyboard_message(ControlState& control, const Clock& clock,
                                       std::span<const std::uint8_t> message);

}  // namespace kvd
