#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "engine/key_tuning.hpp"
#include "engine/maqam_book.hpp"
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

  // The maqam book and the maqam in use. Pointers only, so that nothing
  // here is allocated or freed under the lock: a change swaps a pointer
  // made beforehand in, and the old one out to be let go after the lock.
  std::shared_ptr<const OwnMaqams> own_maqams = std::make_shared<const OwnMaqams>();
  const MaqamPreset* preset_in_use = nullptr;  // a built-in is in use
  std::shared_ptr<const Maqam> own_in_use;     // or one of the player's own; neither: none
  // The rows the key path reads: the own maqam's in use, else those of the
  // depth (see retune).
  KeyTuning rows = KeyTuning::following_depth(FLAT_CENTS_DEFAULT);

  ControlView view() const { return {flats, transpose}; }
  // The rows after a change of the maqam in use or of the depth: those of
  // the player's own maqam in use, else nothing moved but the flagged pitch
  // classes, by the depth. Allocates nothing.
  void retune() {
    rows = own_in_use ? KeyTuning::of(*own_in_use) : KeyTuning::following_depth(sound.flat_cents);
  }
  // A key's tuning in tenths of a cent.
  int tenths_for_key(int key) const { return rows.tenths_for_key(key, flats); }
  // How each pitch class sounds now.
  TenthsRow sounding() const { return rows.sounding(flats); }
};

}  // namespace kvd
