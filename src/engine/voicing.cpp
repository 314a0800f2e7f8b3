#include "engine/voicing.hpp"

#include <algorithm>

#include "engine/midi_message.hpp"

namespace kvd {
namespace {

constexpr std::uint8_t SUSTAIN_PEDAL = 64;
constexpr std::uint8_t ALL_SOUND_OFF = 120;
constexpr std::uint8_t MANAGER = 0;  // channel 1
constexpr std::uint16_t CENTRED = 8192;

template <std::size_t N>
void send(DawSink& out, const std::array<std::uint8_t, N>& m) {
  out.send(m);
}

template <std::size_t N>
void send_all(DawSink& out, const std::array<ShortMessage, N>& messages) {
  for (const auto& m : messages) out.send(m);
}

// A registered parameter set by its coarse value, then deselected, so that
// every receiver reads the one value and nothing later enters another.
void send_parameter(DawSink& out, std::uint8_t channel, Rpn parameter, std::uint8_t value) {
  send_all(out, rpn_coarse(channel, parameter, value));
  send_all(out, rpn_select(channel, NULL_RPN));
}

// The MPE configuration message: the lower zone with `members` member channels.
void send_zone(DawSink& out, std::uint8_t members) {
  send_parameter(out, MANAGER, MPE_CONFIGURATION, members);
}

// The tuning program the set-up chooses, which the entries change.
constexpr std::uint8_t TUNING_PROGRAM = 0;

// Real-time single-note tuning changes for the listed notes, as few messages
// as the count byte allows (64 notes each, so the whole table is two).
class TuningChange {
 public:
  TuningChange(const std::array<std::uint32_t, 128>& table, DawSink& out)
      : table_(table), out_(out) {}
  ~TuningChange() { flush(); }
  TuningChange(const TuningChange&) = delete;
  TuningChange& operator=(const TuningChange&) = delete;

  void add(std::uint8_t note) {
    const TuningEntry entry = tuning_entry(note, table_[note]);
    std::copy(entry.begin(), entry.end(), buffer_.begin() + HEADER + ENTRY * count_);
    if (++count_ == MAX_NOTES) flush();
  }

  void flush() {
    if (count_ == 0) return;
    const TuningChangeHead head =
        tuning_change_head(TUNING_PROGRAM, static_cast<std::uint8_t>(count_));
    std::copy(head.begin(), head.end(), buffer_.begin());
    const std::size_t end = HEADER + ENTRY * count_;
    buffer_[end] = END_OF_EXCLUSIVE;
    out_.send(std::span<const std::uint8_t>(buffer_.data(), end + 1));
    count_ = 0;
  }

 private:
  static constexpr std::size_t HEADER = std::tuple_size_v<TuningChangeHead>;
  static constexpr std::size_t ENTRY = std::tuple_size_v<TuningEntry>;
  static constexpr std::size_t MAX_NOTES = 64;
  const std::array<std::uint32_t, 128>& table_;
  DawSink& out_;
  std::array<std::uint8_t, HEADER + ENTRY * MAX_NOTES + 1> buffer_{};
  std::size_t count_ = 0;
};

// A passed-through channel message folded onto channel: the data bytes as
// they came, so long as they fit the room a keyboard message may take.
void send_on_channel(DawSink& out, std::span<const std::uint8_t> m, std::uint8_t channel) {
  std::array<std::uint8_t, MAX_PASSED_THROUGH> copy{};
  if (m.empty() || m.size() > copy.size()) return;
  std::copy(m.begin(), m.end(), copy.begin());
  copy[0] = channel_status(kind_of(m[0]), channel);
  out.send(std::span<const std::uint8_t>(copy.data(), m.size()));
}

}  // namespace

std::uint16_t bend_value_tenths(std::int64_t tenths, int range_semitones) {
  // tenths * 8191 / (range * 1000), rounded half away from zero in integers:
  // the key path takes no trip through floating point and libm. The offset
  // is held within reach of the product first; the bend is at its end long
  // before.
  const std::int64_t swing =
      std::int64_t{8191} * std::clamp<std::int64_t>(tenths, -1'000'000'000, 1'000'000'000);
  const std::int64_t full = std::int64_t{std::max(range_semitones, 1)} * 1000;
  const std::int64_t offset = (swing >= 0 ? swing + full / 2 : swing - full / 2) / full;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(offset + CENTRED, 0, 16383));
}

std::uint32_t mts_tuning_tenths(int note, std::int64_t tenths) {
  // In 1/16384 of a semitone, rounded; within the table's 0..127 semitones.
  const std::int64_t units = (static_cast<std::int64_t>(note) * 1000 +
                              std::clamp<std::int64_t>(tenths, -1'000'000, 1'000'000)) *
                             16384;
  const std::int64_t rounded = (units >= 0 ? units + 500 : units - 500) / 1000;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(rounded, 0, std::int64_t{127} << 14));
}

std::optional<std::uint8_t> Voicing::note_of(std::uint8_t key) const {
  if (keys_[key].note == NONE) return std::nullopt;
  return keys_[key].note;
}

void Voicing::key_down(std::uint8_t key, std::uint8_t note, std::uint8_t velocity, int tenths,
                       DawSink& out) {
  note = data_byte(note);
  switch (mode_) {
    case OutputMode::Single:
      // The bend goes first so the DAW is retuned before the note sounds; a
      // centred bend also undoes the previous flat key's bend.
      keys_[key] = {note, MANAGER};
      send(out, pitch_bend(MANAGER, bend_value_tenths(tenths, BEND_RANGE_SEMITONES)));
      send(out, note_on(MANAGER, note, velocity));
      return;
    case OutputMode::Mpe: {
      if (keys_[key].note != NONE) end_key(key, out);  // pressed again without a release
      const std::uint8_t member = free_member(out);
      const auto channel = static_cast<std::uint8_t>(member + 1);
      // Nothing sounds on the member channel, so its bend moves no other note.
      send(out, pitch_bend(channel, bend_value_tenths(tenths, MPE_MEMBER_BEND_RANGE)));
      send(out, note_on(channel, note, velocity));
      members_[member] = {note, key, true, ++stamp_, 0};
      keys_[key] = {note, channel};
      return;
    }
    case OutputMode::Mts:
      if (keys_[key].note != NONE) end_key(key, out);
      tune_before_note_on(note, mts_tuning_tenths(note, tenths), out);
      send(out, note_on(MANAGER, note, velocity));
      ++holders_[note];
      keys_[key] = {note, MANAGER};
      return;
  }
}

void Voicing::tune_before_note_on(std::uint8_t note, std::uint32_t wanted, DawSink& out) {
  const std::uint32_t equal = twelve_tone()[note];
  if (table_[note] != wanted && sounding(note)) {
    // The note number still sounds at its old tuning, which is about to
    // change: it ends first, so that it is not heard moving. Its key's
    // release then sends nothing.
    send(out, note_off(MANAGER, note));
    for (KeyNote& k : keys_) {
      if (k.note == note) k = ENDED;
    }
    holders_[note] = 0;
    sustained_[note] = false;
  }
  // Sent again even when the DAW has it already: a recording of the port,
  // or an instrument that came after the set-up, has it from the note-on on.
  if (wanted == equal && table_[note] == equal) return;
  table_[note] = wanted;
  // What the note-on carries, built in place (twelve bytes, nothing to clear).
  send(out, tuning_change(TUNING_PROGRAM, note, wanted));
}

void Voicing::key_up(std::uint8_t key, std::uint8_t fallback_note, DawSink& out) {
  KeyNote& k = keys_[key];
  if (k.note != NONE) {
    end_key(key, out);
    return;
  }
  if (k.ended) {
    k.ended = false;  // its note-off went out when Korvanda ended it
    return;
  }
  // Release the note this key would have played: its note-on may have gone
  // out before Korvanda was there to see it.
  if (mode_ != OutputMode::Mpe) send(out, note_off(MANAGER, fallback_note));
}

void Voicing::end_key(std::uint8_t key, DawSink& out) {
  const KeyNote k = keys_[key];
  keys_[key] = {};
  send(out, note_off(k.channel, k.note));
  switch (mode_) {
    case OutputMode::Single:
      return;
    case OutputMode::Mpe: {
      Member& m = members_[static_cast<std::size_t>(k.channel - 1)];
      if (m.note != k.note || !m.held) return;
      m.held = false;
      if (!pedal_down_) {
        m.note = NONE;
        m.freed = ++stamp_;
      }
      return;
    }
    case OutputMode::Mts:
      // The entry stays as it is: the note's release still sounds with it.
      if (holders_[k.note] > 0) --holders_[k.note];
      if (pedal_down_) sustained_[k.note] = true;
      return;
  }
}

std::uint8_t Voicing::free_member(DawSink& out) {
  // The free channel left alone longest.
  int best = -1;
  for (int i = 0; i < MPE_MEMBERS; ++i) {
    const Member& m = members_[static_cast<std::size_t>(i)];
    if (m.note == NONE && (best < 0 || m.freed < members_[static_cast<std::size_t>(best)].freed)) {
      best = i;
    }
  }
  if (best >= 0) return static_cast<std::uint8_t>(best);
  // Every member sounds: the oldest note ends, one only the pedal holds
  // before one whose key is still down.
  for (int i = 0; i < MPE_MEMBERS; ++i) {
    const Member& m = members_[static_cast<std::size_t>(i)];
    if (best < 0) {
      best = i;
      continue;
    }
    const Member& b = members_[static_cast<std::size_t>(best)];
    if (m.held != b.held ? !m.held : m.started < b.started) best = i;
  }
  Member& victim = members_[static_cast<std::size_t>(best)];
  const auto channel = static_cast<std::uint8_t>(best + 1);
  send(out, note_off(channel, victim.note));
  // Under the pedal a note-off leaves it sounding, and the next bend on its
  // channel would move it: its sound is cut instead.
  if (pedal_down_) send(out, control_change(channel, ALL_SOUND_OFF, 0));
  if (victim.held) keys_[victim.key] = ENDED;  // its key's release sends nothing now
  victim.note = NONE;
  return static_cast<std::uint8_t>(best);
}

void Voicing::channel_message(std::span<const std::uint8_t> bytes, DawSink& out) {
  const MessageView m(bytes);
  if (m.empty()) return;
  if (m.is_pitch_bend()) {
    // The player's wheel: on top of every note's tuning in the per-note
    // modes; in single it would undo the quarter-flat bend, so it is dropped.
    if (mode_ != OutputMode::Single && m.size() >= 3) send_on_channel(out, bytes, MANAGER);
    return;
  }
  if (m.is_poly_pressure() && mode_ != OutputMode::Single && m.size() >= 3) {
    // Pressure on a key goes to the note that key plays: in mpe as its
    // member channel's pressure, which is how MPE carries a note's own
    // pressure; in mts as that note's pressure on channel 1.
    const KeyNote k = keys_[m.key()];
    if (k.note == NONE) return;
    if (mode_ == OutputMode::Mpe) {
      send(out, channel_pressure(k.channel, m.value()));
    } else {
      send(out, poly_pressure(k.channel, k.note, m.value()));
    }
    return;
  }
  send_on_channel(out, bytes, MANAGER);
  if (m.is_control_change() && m.controller() == SUSTAIN_PEDAL) pedal(m.value() >= 64);
}

void Voicing::pedal(bool down) {
  const bool was_down = pedal_down_;
  pedal_down_ = down;
  if (down || !was_down) return;
  // The pedal lifted: the notes it held have ended. In mts their entries
  // stay, so their release tails keep their pitch.
  if (mode_ == OutputMode::Mpe) {
    for (Member& m : members_) {
      if (m.note != NONE && !m.held) {
        m.note = NONE;
        m.freed = ++stamp_;
      }
    }
  }
  sustained_.fill(false);
}

void Voicing::write_setup(DawSink& out) {
  switch (mode_) {
    case OutputMode::Single:
      // The range the quarter-flat bends are reckoned in.
      send_all(out, rpn(MANAGER, PITCH_BEND_SENSITIVITY, BEND_RANGE_SEMITONES, 0));
      return;
    case OutputMode::Mpe:
      send_zone(out, MPE_MEMBERS);
      send_parameter(out, MANAGER, PITCH_BEND_SENSITIVITY, BEND_RANGE_SEMITONES);
      for (std::uint8_t ch = 1; ch <= MPE_MEMBERS; ++ch) {
        send_parameter(out, ch, PITCH_BEND_SENSITIVITY, MPE_MEMBER_BEND_RANGE);
      }
      return;
    case OutputMode::Mts: {
      // Channel 1 plays tuning program 0 of bank 0, which the entries
      // change; a receiver that tunes only a channel that chose its tuning
      // (FluidSynth) would otherwise ignore them. Then the whole table as
      // the DAW has it.
      send_all(out, rpn_coarse(MANAGER, TUNING_BANK_SELECT, 0));
      send_all(out, rpn_coarse(MANAGER, TUNING_PROGRAM_SELECT, TUNING_PROGRAM));
      send_all(out, rpn_select(MANAGER, NULL_RPN));
      TuningChange change(table_, out);
      for (std::uint8_t n = 0; n < 128; ++n) change.add(n);
      return;
    }
  }
}

void Voicing::let_go(DawSink& out) {
  for (KeyNote& k : keys_) {
    if (k.note == NONE) continue;
    send(out, note_off(k.channel, k.note));
    k = ENDED;
  }
  if (pedal_down_) {
    // What the pedal holds ends with it.
    send(out, control_change(MANAGER, SUSTAIN_PEDAL, 0));
    pedal_down_ = false;
  }
  for (Member& m : members_) {
    if (m.note != NONE) m.freed = ++stamp_;
    m.note = NONE;
    m.held = false;
  }
  holders_.fill(0);
  sustained_.fill(false);
}

void Voicing::switch_to(OutputMode next, DawSink& out) {
  if (next == mode_) return;
  const bool pedal_was_down = pedal_down_;
  let_go(out);
  switch (mode_) {
    case OutputMode::Single:
      send(out, pitch_bend(MANAGER, CENTRED));
      break;
    case OutputMode::Mpe:
      send(out, pitch_bend(MANAGER, CENTRED));
      send_zone(out, 0);  // the zone ends
      break;
    case OutputMode::Mts: {
      // Back to equal temperament, or the next mode's flats would add to it.
      TuningChange change(table_, out);
      const auto equal = twelve_tone();
      for (std::uint8_t n = 0; n < 128; ++n) {
        if (table_[n] == equal[n]) continue;
        table_[n] = equal[n];
        change.add(n);
      }
      break;
    }
  }
  mode_ = next;
  write_setup(out);
  if (pedal_was_down) {
    send(out, control_change(MANAGER, SUSTAIN_PEDAL, 127));
    pedal_down_ = true;
  }
}

}  // namespace kvd
