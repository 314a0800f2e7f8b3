#include "engine/translation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/engine.hpp"
#include "engine/midi_message.hpp"
#include "engine/phone_control.hpp"

namespace kvd {
namespace {

constexpr std::int32_t QUARTER_FLAT_CENTS = -50;

std::uint8_t played_note(std::uint8_t key, std::int8_t transpose) {
  return static_cast<std::uint8_t>(std::clamp(key + transpose, 0, 127));
}

}  // namespace

std::uint16_t bend_value(std::int32_t cents) {
  constexpr double FULL_SWING_CENTS = BEND_RANGE_SEMITONES * 100.0;
  const double x = std::round(static_cast<double>(cents) * 8191.0 / FULL_SWING_CENTS);
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  const auto offset = static_cast<std::int64_t>(std::clamp(x, lo, hi));
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(offset + 8192, 0, 16383));
}

Translation translate_keyboard_message(ControlState& c, const Clock& clock,
                                       std::span<const std::uint8_t> bytes) {
  Translation t;
  const MessageView m(bytes);
  if (m.empty()) return t;

  if (m.is_control_change()) {
    const FlatControlResult r = apply_flat_control(c, clock, m.controller(), m.value());
    if (r.handled) {
      // A quarter-flat control is Korvanda's, never the DAW's.
      if (r.changed) t.event = UiRecord::of(UiRecord::Kind::MaqamUpdate);
      return t;
    }
  }
  if (m.is_passed_through_kind()) {
    // The channel cleared, the data bytes as they came.
    t.daw.add(static_cast<std::uint8_t>(m.status() & 0xF0), m.bytes().subspan(1));
    return t;
  }
  if (m.is_note_off()) {
    // Release the note this key actually sent, even if the transpose has moved since.
    const std::uint8_t played =
        c.note_map.take(m.key()).value_or(played_note(m.key(), c.transpose));
    t.daw.add(note_off(0, played));
    return t;
  }
  if (m.is_note_on()) {
    const std::uint8_t played = played_note(m.key(), c.transpose);
    // Flat by the key as pressed, before the transpose.
    const std::int32_t cents =
        c.flats.contains(static_cast<std::uint8_t>(m.key() % 12)) ? QUARTER_FLAT_CENTS : 0;
    c.note_map.set(m.key(), played);
    const std::uint16_t bend = bend_value(cents);
    // The bend goes first so the DAW is retuned before the note sounds; a
    // centred bend also undoes the previous flat key's bend.
    t.daw.add(pitch_bend(0, bend));
    t.daw.add(note_on(0, played, m.velocity()));
    t.event = UiRecord::note(m.key(), played, static_cast<std::int8_t>(cents));
  }
  // Short notes, pitch bends, system messages and stray data bytes: nothing.
  return t;
}

DawBytes Engine::handle_keyboard_message(std::span<const std::uint8_t> message) noexcept {
  bool queued = false;
  DawBytes daw = control_.with([&](ControlState& c) {
    Translation t = translate_keyboard_message(c, *clock_, message);
    if (t.event) {
      publish_event_locked(*t.event, c.view());
      queued = true;
    }
    return t.daw;
  });
  if (queued) events_.wake();
  return daw;
}

}  // namespace kvd
