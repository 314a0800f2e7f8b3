#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/control_state.hpp"
#include "engine/ui_event_queue.hpp"

namespace kvd {

inline constexpr std::uint8_t FLAT_CONTROLLER = 20;
inline constexpr std::uint8_t FLAT_CLEAR_VALUE = 127;
inline constexpr std::int64_t FLAT_BURST_WINDOW_MS = 200;

struct FlatControlResult {
  bool handled = false;  // the controller was the quarter-flat one
  bool changed = false;  // the set was emptied or a flag applied: publish it
};

// Applies one control change to the quarter-flat set. The caller holds the
// control lock and passes the state it guards; the clock is read under that
// lock, so flags from two sources are timed in the order they are applied.
FlatControlResult apply_flat_control(ControlState& control, const Clock& clock,
                                     std::uint8_t controller, std::uint8_t value);

// What one phone message does to the control state the caller holds: a
// quarter-flat flag or clear, or a coarse-tuning data entry that sets the
// transpose. Anything else, notes included, changes nothing.
std::optional<UiRecord> apply_phone_message(ControlState& control, const Clock& clock,
                                            std::span<const std::uint8_t> message);

}  // namespace kvd
