#include "engine/translation.hpp"

#include <algorithm>

#include "engine/midi_message.hpp"
#include "engine/phone_control.hpp"

namespace kvd {
namespace {

std::uint8_t played_note(std::uint8_t key, std::int8_t transpose) {
  return static_cast<std::uint8_t>(std::clamp(key + transpose, 0, 127));
}

}  // namespace

Translation translate_keyboard_message(ControlState& c, const Clock& clock,
                                       std::span<const std::uint8_t> bytes) {
  Translation t;
  const MessageView m(bytes);
  if (m.empty()) return t;

  if (m.is_control_change()) {
    const FlatControlResult r = apply_flat_control(c, clock, m.controller(), m.value());
    if (r.handled) {
      // A quarter-flat control is Korvanda's, never the DAW's.
      if (r.changed) {
        t.event = UiRecord::of(UiRecord::Kind::MaqamUpdate);
      }
      return t;
    }
  }
  if (m.is_control_change() && is_parameter_controller(m.controller())) {
    // The keyboard's own parameter entry (a data slider, an arranger's RPN
    // at power-on) would change the bend range or tuning Korvanda plays in.
    return t;
  }
  if (m.is_passed_through_kind() || m.is_pitch_bend()) {
    c.voicing.channel_message(m.bytes(), t.daw);
    return t;
  }
  if (m.is_note_off()) {
    // Release the note this key actually sent, even if the transpose has moved since.
    c.voicing.key_up(m.key(), played_note(m.key(), c.transpose), t.daw);
    return t;
  }
  if (m.is_note_on()) {
    const std::uint8_t played = played_note(m.key(), c.transpose);
    // Tuned by the key as pressed, before the transpose.
    const int tenths = c.tenths_for_key(m.key());
    c.voicing.key_down(m.key(), played, m.velocity(), tenths, t.daw);
    t.event = UiRecord::note(m.key(), played, static_cast<std::int8_t>(whole_cents(tenths)));
  }
  // Short notes, system messages and stray data bytes: nothing.
  return t;
}

}  // namespace kvd
