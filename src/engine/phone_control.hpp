#pragma once

#include <cstdint>
#include <span>

#include "engine/bridge.hpp"

namespace kvd {

inline constexpr std::uint8_t FLAT_CONTROLLER = 20;
inline constexpr std::uint8_t FLAT_CLEAR_VALUE = 127;
inline constexpr std::int64_t FLAT_BURST_WINDOW_MS = 200;
inline constexpr std::uint8_t RPN_MSB_CONTROLLER = 101;
inline constexpr std::uint8_t RPN_LSB_CONTROLLER = 100;
inline constexpr std::uint8_t DATA_ENTRY_MSB_CONTROLLER = 6;
inline constexpr std::uint8_t DATA_ENTRY_LSB_CONTROLLER = 38;
inline constexpr std::uint8_t COARSE_TUNING_RPN_MSB = 0;
inline constexpr std::uint8_t COARSE_TUNING_RPN_LSB = 2;

struct FlatControlResult {
  bool handled = false;  // the controller was the quarter-flat one
  bool changed = false;  // the set was emptied or a flag applied: publish it
};

// Applies one control change to the quarter-flat set. The caller holds the
// control lock and passes the state it guards; the clock is read under that
// lock, so flags from two sources are timed in the order they are applied.
FlatControlResult apply_flat_control(ControlState& control, const Clock& clock,
                                     std::uint8_t controller, std::uint8_t value);

// One MIDI message from a phone: changes the quarter-flat set or the transpose
// and publishes the change. Nothing a phone sends ever reaches the DAW.
void handle_phone_message(Bridge& bridge, std::span<const std::uint8_t> message);

}  // namespace kvd
