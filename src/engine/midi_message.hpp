#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kvd {

// One MIDI message as it came, status byte first, with named checks instead
// of nibble arithmetic at every use. A view: it borrows the bytes.
class MessageView {
 public:
  constexpr explicit MessageView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  constexpr std::span<const std::uint8_t> bytes() const { return bytes_; }
  constexpr std::size_t size() const { return bytes_.size(); }
  constexpr bool empty() const { return bytes_.empty(); }
  constexpr std::uint8_t status() const { return bytes_.empty() ? 0 : bytes_[0]; }
  // The high nibble of the status byte: 0x8 note-off ... 0xF system.
  constexpr int kind() const { return status() >> 4; }

  // A channel message with its two data bytes present.
  constexpr bool is_control_change() const { return kind() == 0xB && size() >= 3; }
  constexpr bool is_note_on() const { return kind() == 0x9 && size() >= 3 && bytes_[2] != 0; }
  // A note-off, or a note-on with velocity 0, which means the same.
  constexpr bool is_note_off() const {
    return size() >= 3 && (kind() == 0x8 || (kind() == 0x9 && bytes_[2] == 0));
  }
  // Polyphonic pressure, control change, program change, channel pressure.
  constexpr bool is_passed_through_kind() const { return kind() >= 0xA && kind() <= 0xD; }
  // Of that kind, whatever their length.
  constexpr bool is_poly_pressure() const { return kind() == 0xA; }
  constexpr bool is_pitch_bend() const { return kind() == 0xE; }

  constexpr std::uint8_t key() const { return bytes_[1]; }
  constexpr std::uint8_t velocity() const { return bytes_[2]; }
  constexpr std::uint8_t controller() const { return bytes_[1]; }
  constexpr std::uint8_t value() const { return bytes_[2]; }

 private:
  std::span<const std::uint8_t> bytes_;
};

inline constexpr std::uint8_t TIME_CODE_QUARTER_FRAME = 0xF1;
inline constexpr std::uint8_t TIMING_CLOCK = 0xF8;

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
  return {static_cast<std::uint8_t>(0x90 | (channel & 0x0F)), static_cast<std::uint8_t>(key & 0x7F),
          static_cast<std::uint8_t>(velocity & 0x7F)};
}
constexpr ShortMessage note_off(std::uint8_t channel, std::uint8_t key) {
  return {static_cast<std::uint8_t>(0x80 | (channel & 0x0F)), static_cast<std::uint8_t>(key & 0x7F),
          0x00};
}
constexpr ShortMessage control_change(std::uint8_t channel, std::uint8_t controller,
                                      std::uint8_t value) {
  return {static_cast<std::uint8_t>(0xB0 | (channel & 0x0F)),
          static_cast<std::uint8_t>(controller & 0x7F), static_cast<std::uint8_t>(value & 0x7F)};
}
constexpr ShortMessage poly_pressure(std::uint8_t channel, std::uint8_t key,
                                     std::uint8_t pressure) {
  return {static_cast<std::uint8_t>(0xA0 | (channel & 0x0F)), static_cast<std::uint8_t>(key & 0x7F),
          static_cast<std::uint8_t>(pressure & 0x7F)};
}
constexpr TwoByteMessage channel_pressure(std::uint8_t channel, std::uint8_t pressure) {
  return {static_cast<std::uint8_t>(0xD0 | (channel & 0x0F)),
          static_cast<std::uint8_t>(pressure & 0x7F)};
}
// A 14-bit bend, 8192 centred: least significant seven bits first.
constexpr ShortMessage pitch_bend(std::uint8_t channel, std::uint16_t value) {
  return {static_cast<std::uint8_t>(0xE0 | (channel & 0x0F)),
          static_cast<std::uint8_t>(value & 0x7F), static_cast<std::uint8_t>((value >> 7) & 0x7F)};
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
