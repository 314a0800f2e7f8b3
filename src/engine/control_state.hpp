#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/clock.hpp"
#include "engine/midi_message.hpp"
#include "engine/pitch_class_set.hpp"
#include "engine/sound_settings.hpp"

namespace kvd {

inline constexpr int TRANSPOSE_MIN = -24;
inline constexpr int TRANSPOSE_MAX = 24;

// Which note each held key sent, so that its note-off matches even after the
// transpose has changed. A fixed table indexed by the key byte: no allocation.
class NoteMap {
 public:
  std::optional<std::uint8_t> find(std::uint8_t key) const {
    if (played_[key] == NOT_PLAYED) return std::nullopt;
    return played_[key];
  }
  void set(std::uint8_t key, std::uint8_t played) { played_[key] = played; }
  // Removes the key's entry and returns what it held.
  std::optional<std::uint8_t> take(std::uint8_t key) {
    auto found = find(key);
    played_[key] = NOT_PLAYED;
    return found;
  }

 private:
  static constexpr std::uint8_t NOT_PLAYED = 0xFF;  // played notes are 0..127
  std::array<std::uint8_t, 256> played_ = make_empty();
  static constexpr std::array<std::uint8_t, 256> make_empty() {
    std::array<std::uint8_t, 256> a{};
    a.fill(NOT_PLAYED);
    return a;
  }
};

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
  NoteMap note_map;
  RpnDetector rpn;            // the phones' registered-parameter latches
  std::int8_t transpose = 0;  // always within TRANSPOSE_MIN..TRANSPOSE_MAX
  SoundSettings sound;

  ControlView view() const { return {flats, transpose}; }
};

}  // namespace kvd
