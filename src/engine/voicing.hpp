#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/daw_bytes.hpp"
#include "engine/sound_settings.hpp"
#include "tuning/pitch_class_set.hpp"

namespace kvd {

// The MPE lower zone Korvanda plays into: manager channel 1 (index 0) and
// member channels 2..16.
inline constexpr int MPE_MEMBERS = 15;
inline constexpr std::uint8_t MPE_MEMBER_BEND_RANGE = 48;

// The 14-bit pitch-bend value for a bend in tenths of a cent on a channel
// whose bend range is range_semitones (at least 1): -500 (-50 cents) at 2
// semitones -> 6144, 0 -> 8192.
std::uint16_t bend_value_tenths(std::int64_t tenths, int range_semitones);
// The same for a bend in whole cents.
inline std::uint16_t bend_value(std::int32_t cents, int range_semitones) {
  return bend_value_tenths(std::int64_t{cents} * 10, range_semitones);
}

// How the notes the keyboard plays reach the DAW in each output mode, and
// what the DAW holds of them: which note (and channel) each key sent, which
// notes the sustain pedal keeps sounding, the member channels of the MPE zone
// and the tuning entries sent for MIDI Tuning Standard. No I/O: every method
// writes what the DAW must get to out. Allocates nothing.
//
// In every mode a change of the quarter-flat set, the transpose or the depth
// applies to the notes played after it: a sounding note keeps its pitch.
//   single  one channel; each note-on is preceded by channel 1's bend, which
//           moves every note still sounding there.
//   mpe     each note gets a member channel on which nothing sounds (a note
//           released under the pedal still sounds), the least recently used
//           first; with all fifteen sounding, the oldest note ends first (one
//           whose key is already up before one still held; cut by All Sound
//           Off on its channel while the pedal is down, since a note-off
//           would leave it sounding). The wheel, the pedal and the other
//           controllers go to the manager channel; a key's pressure becomes
//           its member channel's pressure.
//   mts     notes unbent on channel 1, which selects tuning bank 0, program
//           0 at set-up. Each note-on is preceded by its note number's entry
//           whenever that entry is not equal temperament or was last sent as
//           something else, so a recording of the port, or an instrument
//           loaded late, plays in tune. An entry never changes after a
//           note-off or the pedal's release: release tails keep their pitch.
//
// A key whose note Korvanda ended itself (a stolen member channel, a note
// number struck again at another tuning, a let-go, a mode switch) sends
// nothing when it is released: with the transpose moved since, a note-off
// for key + transpose would end somebody else's note.
class Voicing {
 public:
  OutputMode mode() const { return mode_; }
  // The mode to start in, before anything has been played or set up.
  void start_in(OutputMode mode) { mode_ = mode; }

  // A key went down; note is what it plays, tenths its tuning in tenths of
  // a cent.
  void key_down(std::uint8_t key, std::uint8_t note, std::uint8_t velocity, int tenths,
                DawSink& out);
  // A key went up. A key Korvanda knows nothing of (pressed before it was
  // there to see) sends its note-off for fallback_note on channel 1 in the
  // one-channel modes, nothing in mpe.
  void key_up(std::uint8_t key, std::uint8_t fallback_note, DawSink& out);
  // Polyphonic pressure, control changes, program changes, channel pressure
  // and the pitch wheel from the keyboard (the quarter-flat controller and
  // parameter entry are Korvanda's and never arrive here).
  void channel_message(std::span<const std::uint8_t> message, DawSink& out);
  // What a receiver needs before the first note of this mode: sent when the
  // port comes up, when a DAW connects to it and when the mode or depth
  // changes or the mode is chosen again.
  void write_setup(DawSink& out);
  // Ends every note the DAW holds from the current mode, then sets up the
  // next one. The sustain pedal, if down, still holds what is played next.
  void switch_to(OutputMode next, DawSink& out);
  // Sends a note-off for every note still sounding (held keys and, by
  // releasing the pedal, the notes it holds) and forgets them.
  void let_go(DawSink& out);

  // The note a key sent, if it still sounds.
  std::optional<std::uint8_t> note_of(std::uint8_t key) const;

 private:
  static constexpr std::uint8_t NONE = 0xFF;
  struct KeyNote {
    std::uint8_t note = NONE;
    std::uint8_t channel = 0;
    bool ended = false;  // Korvanda ended its note: its release sends nothing
  };
  static constexpr KeyNote ENDED{NONE, 0, true};
  struct Member {
    std::uint8_t note = NONE;  // NONE: nothing sounds on the channel
    std::uint8_t key = 0;
    bool held = false;  // its key is down (else the pedal holds it)
    std::uint64_t started = 0;
    std::uint64_t freed = 0;
  };

  void end_key(std::uint8_t key, DawSink& out);
  std::uint8_t free_member(DawSink& out);
  void pedal(bool down);
  bool sounding(std::uint8_t note) const { return holders_[note] > 0 || sustained_[note]; }
  // mts: the entry before a note-on, ending first a voice of that note
  // number that sounds at another tuning.
  void tune_before_note_on(std::uint8_t note, std::uint32_t wanted, DawSink& out);

  OutputMode mode_ = OutputMode::Single;
  bool pedal_down_ = false;
  std::uint64_t stamp_ = 0;
  std::array<KeyNote, 256> keys_{};  // by key byte
  std::array<Member, MPE_MEMBERS> members_{};
  // mts: the entry each note number was last given at the DAW (in 1/16384
  // semitone), how many keys hold it and whether the pedal holds it.
  std::array<std::uint32_t, 128> table_ = twelve_tone();
  std::array<std::uint8_t, 128> holders_{};
  std::array<bool, 128> sustained_{};

  static constexpr std::array<std::uint32_t, 128> twelve_tone() {
    std::array<std::uint32_t, 128> t{};
    for (std::uint32_t n = 0; n < 128; ++n) t[n] = n << 14;
    return t;
  }
};

// A note's tuning as MIDI Tuning Standard carries it: semitone << 14 plus a
// 14-bit fraction; key 64 at -500 tenths (-50 cents) -> 63 << 14 | 0x2000.
std::uint32_t mts_tuning_tenths(int note, std::int64_t tenths);
// The same for an offset in whole cents.
inline std::uint32_t mts_tuning(int note, int cents) {
  return mts_tuning_tenths(note, std::int64_t{cents} * 10);
}

}  // namespace kvd
