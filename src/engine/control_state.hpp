#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "engine/midi_message.hpp"
#include "engine/sound_settings.hpp"
#include "engine/voicing.hpp"
#include "tuning/pitch_class_set.hpp"

namespace kvd {

inline constexpr int TRANSPOSE_MIN = -24;
inline constexpr int TRANSPOSE_MAX = 24;

// What the keyboard is played with and the window shows of it: the part of
// the Status record that is derived from the control state, never mirrored.
struct ControlView {
  PitchClassSet flats;
  std::int8_t transpose = 0;
  friend bool operator==(const ControlView&, const ControlView&) = default;
};

// Guarded by the control lock, which serialises the three MIDI sources.
struct ControlState {
  PitchClassSet flats;
  std::optional<MonoTime> last_flat_at;
  Voicing voicing;            // which note each held key sent, and what the DAW holds
  RpnDetector rpn;            // the phones' registered-parameter latches
  std::int8_t transpose = 0;  // always within TRANSPOSE_MIN..TRANSPOSE_MAX
  SoundSettings sound;
  bool keys_ended = false;  // the program is ending: keyboard messages are dropped

  ControlView view() const { return {flats, transpose}; }
  Tuning tuning() const { return {flats, sound.flat_cents}; }
};

}  // namespace kvd
