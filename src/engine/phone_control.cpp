#include "engine/phone_control.hpp"

#include <algorithm>
#include <optional>

#include "engine/publication.hpp"

namespace kvd {

FlatControlResult apply_flat_control(ControlState& control, const Clock& clock,
                                     std::uint8_t controller, std::uint8_t value) {
  if (controller != FLAT_CONTROLLER) return {};
  if (value == FLAT_CLEAR_VALUE) {
    const bool changed = !control.flats.empty();
    control.flats.clear();
    control.last_flat_at.reset();
    return {.handled = true, .changed = changed};
  }
  // A flag more than 200 whole milliseconds after the previous one starts a new
  // set; a clock that seems to run backwards counts as no time at all.
  const MonoTime now = clock.now();
  bool same_burst = false;
  if (control.last_flat_at) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *control.last_flat_at).count();
    same_burst = std::max<std::int64_t>(elapsed, 0) <= FLAT_BURST_WINDOW_MS;
  }
  if (!same_burst) control.flats.clear();
  control.last_flat_at = now;
  control.flats.insert(static_cast<std::uint8_t>((value >> 1) % 12));
  return {.handled = true, .changed = true};
}

void handle_phone_message(Bridge& bridge, std::span<const std::uint8_t> message) {
  if (message.size() < 3 || (message[0] & 0xF0) != 0xB0) return;
  const std::uint8_t controller = message[1];
  const std::uint8_t value = message[2];

  const std::optional<UiEvent> event =
      bridge.control.with([&](ControlState& c) -> std::optional<UiEvent> {
        switch (controller) {
          case RPN_MSB_CONTROLLER:
            c.rpn_msb = value;
            return std::nullopt;
          case RPN_LSB_CONTROLLER:
            c.rpn_lsb = value;
            return std::nullopt;
          case DATA_ENTRY_MSB_CONTROLLER: {
            if (c.rpn_msb != COARSE_TUNING_RPN_MSB || c.rpn_lsb != COARSE_TUNING_RPN_LSB) {
              return std::nullopt;
            }
            // 64 is no transpose; 40 and below clamp to -24, 88 and above to +24.
            const auto t = static_cast<std::int8_t>(std::clamp<int>(value, 40, 88) - 64);
            if (t == c.transpose) return std::nullopt;
            c.transpose = t;
            return Transpose{t};
          }
          case DATA_ENTRY_LSB_CONTROLLER:
            return std::nullopt;
          default: {
            const FlatControlResult r = apply_flat_control(c, *bridge.clock, controller, value);
            if (r.handled && r.changed) return MaqamUpdate{c.flats};
            return std::nullopt;
          }
        }
      });
  if (event) publish_event(bridge, *event);
}

}  // namespace kvd
