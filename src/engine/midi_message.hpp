#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvd {

// The kinds of channel message, as the status byte's high four bits (the low
// four are the channel, 0..15 here: channel 1 is 0).
inline constexpr std::uint8_t NOTE_OFF = 0x80;
inline constexpr std::uint8_t NOTE_ON = 0x90;
inline constexpr std::uint8_t POLY_PRESSURE = 0xA0;
inline constexpr std::uint8_t CONTROL_CHANGE = 0xB0;
inline constexpr std::uint8_t PROGRAM_CHANGE = 0xC0;
inline constexpr std::uint8_t CHANNEL_PRESSURE = 0xD0;
inline constexpr std::uint8_t PITCH_BEND = 0xE0;

// System messages: the whole status byte says which.
inline constexpr std::uint8_t SYSTEM_EXCLUSIVE = 0xF0;
inline constexpr std::uint8_t TIME_CODE_QUARTER_FRAME = 0xF1;
inline constexpr std::uint8_t SONG_POSITION = 0xF2;
inline constexpr std::uint8_t SONG_SELECT = 0xF3;
inline constexpr std::uint8_t TUNE_REQUEST = 0xF6;
inline constexpr std::uint8_t END_OF_EXCLUSIVE = 0xF7;
inline constexpr std::uint8_t TIMING_CLOCK = 0xF8;

// A status byte has its top bit set; a data byte carries seven bits.
constexpr bool is_status_byte(std::uint8_t b) { return (b & 0x80) != 0; }
constexpr std::uint8_t data_byte(std::uint32_t value) {
  return static_cast<std::uint8_t>(value & 0x7F);
}
// The kind of a channel message's status byte (NOTE_ON ...); a system
// message's status byte gives SYSTEM_EXCLUSIVE.
constexpr std::uint8_t kind_of(std::uint8_t status) {
  return static_cast<std::uint8_t>(status & 0xF0);
}
// The status byte of a channel message of that kind on that channel.
constexpr std::uint8_t channel_status(std::uint8_t kind, std::uint8_t channel) {
  return static_cast<std::uint8_t>(kind_of(kind) | (channel & 0x0F));
}

// How many data bytes follow a status byte. Channel messages by their kind,
// note-off first:
inline constexpr std::array<std::uint8_t, 7> CHANNEL_DATA_BYTES = {
    2,  // note-off
    2,  // note-on
    2,  // polyphonic pressure
    2,  // control change
    1,  // program change
    1,  // channel pressure
    2,  // pitch bend
};
// System messages by their status byte, SYSTEM_EXCLUSIVE first. System
// exclusive has no fixed length (it runs through its END_OF_EXCLUSIVE) and
// counts none here; neither do the undefined and the real-time bytes.
inline constexpr std::array<std::uint8_t, 16> SYSTEM_DATA_BYTES = {
    0,                       // system exclusive
    1,                       // time code quarter frame
    2,                       // song position
    1,                       // song select
    0,                       // undefined
    0,                       // undefined
    0,                       // tune request
    0,                       // end of exclusive
    0, 0, 0, 0, 0, 0, 0, 0,  // real time: clock ... reset
};
// A data byte is no status and has none.
constexpr std::size_t midi_data_length(std::uint8_t status) {
  if (!is_status_byte(status)) return 0;
  if (status >= SYSTEM_EXCLUSIVE) return SYSTEM_DATA_BYTES[status - SYSTEM_EXCLUSIVE];
  return CHANNEL_DATA_BYTES[(status - NOTE_OFF) >> 4];
}

// One MIDI message as it came, status byte first, with named checks instead
// of nibble arithmetic at every use. A view: it borrows the bytes.
class MessageView {
 public:
  constexpr explicit MessageView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  constexpr std::span<const std::uint8_t> bytes() const { return bytes_; }
  constexpr std::size_t size() const { return bytes_.size(); }
  constexpr bool empty() const { return bytes_.empty(); }
  constexpr std::uint8_t status() const { return bytes_.empty() ? 0 : bytes_[0]; }
  // NOTE_OFF ... PITCH_BEND; SYSTEM_EXCLUSIVE for any system message.
  constexpr std::uint8_t kind() const { return kind_of(status()); }

  // A channel message with its two data bytes present.
  constexpr bool is_control_change() const { return kind() == CONTROL_CHANGE && size() >= 3; }
  constexpr bool is_note_on() const { return kind() == NOTE_ON && size() >= 3 && bytes_[2] != 0; }
  // A note-off, or a note-on with velocity 0, which means the same.
  constexpr bool is_note_off() const {
    return size() >= 3 && (kind() == NOTE_OFF || (kind() == NOTE_ON && bytes_[2] == 0));
  }
  // Polyphonic pressure, control change, program change, channel pressure.
  constexpr bool is_passed_through_kind() const {
    return kind() >= POLY_PRESSURE && kind() <= CHANNEL_PRESSURE;
  }
  // Of that kind, whatever their length.
  constexpr bool is_poly_pressure() const { return kind() == POLY_PRESSURE; }
  constexpr bool is_pitch_bend() const { return kind() == PITCH_BEND; }

  constexpr std::uint8_t key() const { return bytes_[1]; }
  constexpr std::uint8_t velocity() const { return bytes_[2]; }
  constexpr std::uint8_t controller() const { return bytes_[1]; }
  constexpr std::uint8_t value() const { return bytes_[2]; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Time code and clock from a keyboard run at dozens of messages a second and
// mean nothing to Korvanda: every keyboard backend drops them here, before
// they reach translation.
constexpr bool is_filtered_keyboard_message(std::span<const std::uint8_t> message) {
  return !message.empty() && (message[0] == TIME_CODE_QUARTER_FRAME || message[0] == TIMING_CLOCK);
}

// Control changes of the MIDI standard Korvanda speaks.
inline constexpr std::uint8_t DATA_ENTRY_MSB = 6;
inline constexpr std::uint8_t DATA_ENTRY_LSB = 38;
inline constexpr std::uint8_t DATA_INCREMENT = 96;
inline constexpr std::uint8_t DATA_DECREMENT = 97;
inline constexpr std::uint8_t NRPN_LSB = 98;
inline constexpr std::uint8_t NRPN_MSB = 99;
inline constexpr std::uint8_t RPN_LSB = 100;
inline constexpr std::uint8_t RPN_MSB = 101;

// The controllers that choose a registered or non-registered parameter and
// enter its value. From a keyboard they would reconfigure the channels
// Korvanda tunes (a data slider moving the bend range its flats are reckoned
// in), so they never reach the DAW.
constexpr bool is_parameter_controller(std::uint8_t controller) {
  return controller == DATA_ENTRY_MSB || controller == DATA_ENTRY_LSB ||
         (controller >= DATA_INCREMENT && controller <= RPN_MSB);
}

// A registered parameter number, e.g. 0x0000 pitch-bend sensitivity.
struct Rpn {
  std::uint8_t msb;
  std::uint8_t lsb;
  friend constexpr bool operator==(Rpn, Rpn) = default;
};
inline constexpr Rpn PITCH_BEND_SENSITIVITY{0, 0};
inline constexpr Rpn COARSE_TUNING{0, 2};
inline constexpr Rpn TUNING_PROGRAM_SELECT{0, 3};
inline constexpr Rpn TUNING_BANK_SELECT{0, 4};
inline constexpr Rpn MPE_CONFIGURATION{0, 6};
// Selecting it deselects whatever was selected: later data entry goes nowhere.
inline constexpr Rpn NULL_RPN{0x7F, 0x7F};

using ShortMessage = std::array<std::uint8_t, 3>;
using TwoByteMessage = std::array<std::uint8_t, 2>;

// Channels are 0..15 here (channel 1 is 0); values are masked to their bits,
// so a builder never writes a status byte where a data byte belongs.
constexpr ShortMessage note_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) {
  return {channel_status(NOTE_ON, channel), data_byte(key), data_byte(velocity)};
}
constexpr ShortMessage note_off(std::uint8_t channel, std::uint8_t key) {
  return {channel_status(NOTE_OFF, channel), data_byte(key), 0x00};
}
constexpr ShortMessage control_change(std::uint8_t channel, std::uint8_t controller,
                                      std::uint8_t value) {
  return {channel_status(CONTROL_CHANGE, channel), data_byte(controller), data_byte(value)};
}
constexpr ShortMessage poly_pressure(std::uint8_t channel, std::uint8_t key,
                                     std::uint8_t pressure) {
  return {channel_status(POLY_PRESSURE, channel), data_byte(key), data_byte(pressure)};
}
constexpr TwoByteMessage channel_pressure(std::uint8_t channel, std::uint8_t pressure) {
  return {channel_status(CHANNEL_PRESSURE, channel), data_byte(pressure)};
}
// A 14-bit bend, 8192 centred: least significant seven bits first.
constexpr ShortMessage pitch_bend(std::uint8_t channel, std::uint16_t value) {
  return {channel_status(PITCH_BEND, channel), data_byte(value), data_byte(value >> 7)};
}

// The MIDI Tuning Standard's real-time single-note tuning change: a system
// exclusive message to every device, its head naming the tuning program and
// how many notes follow, then an entry per note, then END_OF_EXCLUSIVE.
inline constexpr std::uint8_t UNIVERSAL_REAL_TIME = 0x7F;
inline constexpr std::uint8_t ALL_DEVICES = 0x7F;
inline constexpr std::uint8_t MIDI_TUNING = 0x08;
inline constexpr std::uint8_t SINGLE_NOTE_TUNING_CHANGE = 0x02;

using TuningChangeHead = std::array<std::uint8_t, 7>;
using TuningEntry = std::array<std::uint8_t, 4>;

constexpr TuningChangeHead tuning_change_head(std::uint8_t program, std::uint8_t notes) {
  return {SYSTEM_EXCLUSIVE,          UNIVERSAL_REAL_TIME, ALL_DEVICES,     MIDI_TUNING,
          SINGLE_NOTE_TUNING_CHANGE, data_byte(program),  data_byte(notes)};
}
// The note `key` to sound at `tuning`, in 1/16384 of a semitone above note
// 0: the semitone, then the fraction's fourteen bits, high seven first.
constexpr TuningEntry tuning_entry(std::uint8_t key, std::uint32_t tuning) {
  return {data_byte(key), data_byte(tuning >> 14), data_byte(tuning >> 7), data_byte(tuning)};
}
// A whole change of one note.
constexpr std::array<std::uint8_t, 12> tuning_change(std::uint8_t program, std::uint8_t key,
                                                     std::uint32_t tuning) {
  const TuningChangeHead head = tuning_change_head(program, 1);
  const TuningEntry entry = tuning_entry(key, tuning);
  return {head[0], head[1],  head[2],  head[3],  head[4],  head[5],
          head[6], entry[0], entry[1], entry[2], entry[3], END_OF_EXCLUSIVE};
}

// The pitch-bend range Korvanda sets up at the DAW (RPN 0) and bends within:
// the full 14-bit swing is plus or minus this many semitones.
inline constexpr std::uint8_t BEND_RANGE_SEMITONES = 2;

// The four control changes that set a registered parameter on a channel:
// select it (CC 101, CC 100), then data entry (CC 6, CC 38).
constexpr std::array<ShortMessage, 4> rpn(std::uint8_t channel, Rpn parameter,
                                          std::uint8_t data_msb, std::uint8_t data_lsb) {
  return {{control_change(channel, RPN_MSB, parameter.msb),
           control_change(channel, RPN_LSB, parameter.lsb),
           control_change(channel, DATA_ENTRY_MSB, data_msb),
           control_change(channel, DATA_ENTRY_LSB, data_lsb)}};
}

// Selects a registered parameter (CC 101, CC 100) without entering a value.
constexpr std::array<ShortMessage, 2> rpn_select(std::uint8_t channel, Rpn parameter) {
  return {{control_change(channel, RPN_MSB, parameter.msb),
           control_change(channel, RPN_LSB, parameter.lsb)}};
}

// Sets a registered parameter by its coarse value alone: select it, then
// CC 6 with no CC 38. Receivers that read CC 38 as a second, 14-bit entry of
// the same parameter (JUCE's RPN detector does) see one value only.
constexpr std::array<ShortMessage, 3> rpn_coarse(std::uint8_t channel, Rpn parameter,
                                                 std::uint8_t value) {
  return {{control_change(channel, RPN_MSB, parameter.msb),
           control_change(channel, RPN_LSB, parameter.lsb),
           control_change(channel, DATA_ENTRY_MSB, value)}};
}

// Follows registered-parameter selection in a stream of control changes. The
// latches keep the last value of CC 101 and CC 100 for good, so every further
// data entry applies to the same parameter.
class RpnDetector {
 public:
  // What one control change meant.
  struct Seen {
    bool data_entry = false;  // CC 6 while a parameter was selected
    Rpn rpn{};                // the selected parameter, when data_entry
    std::uint8_t value = 0;   // the data entry's value
  };

  constexpr Seen feed(std::uint8_t controller, std::uint8_t value) {
    switch (controller) {
      case RPN_MSB:
        msb_ = value;
        msb_set_ = true;
        return {};
      case RPN_LSB:
        lsb_ = value;
        lsb_set_ = true;
        return {};
      case DATA_ENTRY_MSB:
        if (!msb_set_ || !lsb_set_) return {};
        return {true, Rpn{msb_, lsb_}, value};
      default:
        return {};
    }
  }

  // Whether the controller belongs to parameter selection or data entry.
  static constexpr bool is_rpn_controller(std::uint8_t controller) {
    return controller == RPN_MSB || controller == RPN_LSB || controller == DATA_ENTRY_MSB ||
           controller == DATA_ENTRY_LSB;
  }

 private:
  std::uint8_t msb_ = 0;
  std::uint8_t lsb_ = 0;
  bool msb_set_ = false;
  bool lsb_set_ = false;
};

}  // namespace kvd
