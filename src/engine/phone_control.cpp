#include "engine/phone_control.hpp"

#include <algorithm>

#include "engine/midi_message.hpp"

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

std::optional<UiRecord> apply_phone_message(ControlState& c, const Clock& clock,
                                            std::span<const std::uint8_t> bytes) {
  const MessageView m(bytes);
  if (!m.is_control_change()) return std::nullopt;
  if (RpnDetector::is_rpn_controller(m.controller())) {
    const RpnDetector::Seen seen = c.rpn.feed(m.controller(), m.value());
    if (!seen.data_entry || seen.rpn != COARSE_TUNING) return std::nullopt;
    // 64 is no transpose; 40 and below clamp to -24, 88 and above to +24.
    const auto t = static_cast<std::int8_t>(std::clamp<int>(seen.value, 40, 88) - 64);
    if (t == c.transpose) return std::nullopt;
    c.transpose = t;
    return UiRecord::of(UiRecord::Kind::Transpose);
  }
  const FlatControlResult r = apply_flat_control(c, clock, m.controller(), m.value());
  if (r.handled && r.changed) return UiRecord::of(UiRecord::Kind::MaqamUpdate);
  return std::nullopt;
}

}  // namespace kvd
