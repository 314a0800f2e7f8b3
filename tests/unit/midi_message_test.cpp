/*
 * Checks the byte-level MIDI helpers: how many data bytes follow a status byte, how a kind and a
 * channel join into a status byte and come apart again, and which bytes the message builders
 * produce. The tests share no state; most walk a table of literal inputs and expected bytes and
 * attach the row to a failed check. Expected values are written out as numbers rather than
 * computed with the helpers, so a helper cannot confirm its own mistake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/midi_message.hpp"

namespace kvd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a builder's fixed-size array into a vector. N is part of the array's type, so this lets
// arrays of any length be compared with one Bytes type, and a wrong length shows up as a failed
// check.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& m) {
  return Bytes(m.begin(), m.end());
}

TEST(MidiDataLength, FollowsTheStatusTable) {
  struct Row {
    std::uint8_t status;
    std::size_t data;
  };
  for (const Row& r :
       {Row{0x80, 2}, Row{0x9F, 2}, Row{0xAF, 2}, Row{0xBF, 2}, Row{0xC0, 1}, Row{0xDF, 1},
        Row{0xE0, 2}, Row{0xEF, 2}, Row{0xF1, 1}, Row{0xF2, 2}, Row{0xF3, 1}, Row{0xF4, 0},
        Row{0xF6, 0}, Row{0xF7, 0}, Row{0xF8, 0}, Row{0xFF, 0}}) {
    EXPECT_EQ(midi_data_length(r.status), r.data) << std::hex << int{r.status};
  }
}

// Every status byte, class by class: the channel kinds on all sixteen
// channels, each system byte, and the data bytes, which are no status.
TEST(MidiDataLength, EveryStatusByteClassOnEveryChannel) {
  struct Class {
    const char* what;
    int first;
    int last;
    std::size_t data;
  };
  // The ranges have to adjoin without gap or overlap, since the count at the end adds up their
  // sizes.
  const Class classes[] = {
      {"data bytes", 0x00, 0x7F, 0},
      {"note-off", 0x80, 0x8F, 2},
      {"note-on", 0x90, 0x9F, 2},
      {"polyphonic pressure", 0xA0, 0xAF, 2},
      {"control change", 0xB0, 0xBF, 2},
      {"program change", 0xC0, 0xCF, 1},
      {"channel pressure", 0xD0, 0xDF, 1},
      {"pitch bend", 0xE0, 0xEF, 2},
      {"system exclusive, delimited by its end", 0xF0, 0xF0, 0},
      {"time code quarter frame", 0xF1, 0xF1, 1},
      {"song position", 0xF2, 0xF2, 2},
      {"song select", 0xF3, 0xF3, 1},
      {"undefined", 0xF4, 0xF5, 0},
      {"tune request", 0xF6, 0xF6, 0},
      {"end of exclusive", 0xF7, 0xF7, 0},
      {"real time", 0xF8, 0xFF, 0},
  };
  int covered = 0;
  for (const Class& c : classes) {
    // The counter is an int because the last range ends at 0xFF: an eight-bit counter would wrap
    // to 0 and the loop would not end.
    for (int b = c.first; b <= c.last; ++b) {
      const auto status = static_cast<std::uint8_t>(b);
      EXPECT_EQ(midi_data_length(status), c.data) << c.what << " " << std::hex << b;
      EXPECT_EQ(is_status_byte(status), b >= 0x80) << c.what << " " << std::hex << b;
      ++covered;
    }
  }
  // 128 data bytes, 7 channel kinds times 16 channels (112) and 16 system bytes make 256, so a row
  // left out is noticed.
  EXPECT_EQ(covered, 256);
}

TEST(ChannelStatus, KindAndChannelMakeTheStatusByteAndComeBackOut) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t channel;
    std::uint8_t status;
  };
  for (const Case& c :
       {Case{NOTE_OFF, 0, 0x80}, Case{NOTE_ON, 15, 0x9F}, Case{POLY_PRESSURE, 3, 0xA3},
        Case{CONTROL_CHANGE, 9, 0xB9}, Case{PROGRAM_CHANGE, 1, 0xC1},
        Case{CHANNEL_PRESSURE, 7, 0xD7}, Case{PITCH_BEND, 14, 0xEE},
        // A channel past 15 keeps to its four bits.
        Case{NOTE_ON, 17, 0x91}}) {
    EXPECT_EQ(channel_status(c.kind, c.channel), c.status) << std::hex << int{c.status};
    EXPECT_EQ(kind_of(c.status), c.kind) << std::hex << int{c.status};
    EXPECT_EQ(MessageView(Bytes{c.status}).kind(), c.kind) << std::hex << int{c.status};
  }
  // A message moved to another channel keeps its kind.
  EXPECT_EQ(channel_status(kind_of(0xB7), 0), 0xB0);
  // The kind is the upper four bits, so a system byte such as 0xF8 yields 0xF0. Kind alone
  // therefore cannot tell system messages apart.
  EXPECT_EQ(kind_of(TIMING_CLOCK), SYSTEM_EXCLUSIVE);
}

TEST(MessageBuilders, PressureMessagesCarryTheirChannelAndKeepToDataBits) {
  EXPECT_EQ(bytes_of(poly_pressure(2, 64, 90)), (Bytes{0xA2, 64, 90}));
  // Values are masked to seven bits, not clamped: 200 becomes 72 and 255 becomes 127.
  EXPECT_EQ(bytes_of(poly_pressure(0, 200, 255)), (Bytes{0xA0, 200 & 0x7F, 0x7F}));
  EXPECT_EQ(bytes_of(channel_pressure(5, 33)), (Bytes{0xD5, 33}));
  // 128 has only the eighth bit set, so masking leaves 0, where clamping would give 127.
  EXPECT_EQ(bytes_of(channel_pressure(1, 128)), (Bytes{0xD1, 0}));
  EXPECT_TRUE(MessageView(poly_pressure(2, 64, 90)).is_poly_pressure());
  EXPECT_TRUE(MessageView(channel_pressure(2, 9)).is_passed_through_kind());
  EXPECT_TRUE(MessageView(pitch_bend(2, 9)).is_pitch_bend());
}

// A real-time single-note tuning change: universal real time to all
// devices, MIDI tuning, single-note change, the program and the count, then
// per note its key, semitone and fourteen-bit fraction, then its end.
TEST(TuningChange, HeadEntryAndWholeOneNoteChange) {
  EXPECT_EQ(bytes_of(tuning_change_head(0, 64)), (Bytes{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 64}));
  EXPECT_EQ(bytes_of(tuning_change_head(5, 1)), (Bytes{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x05, 1}));

  struct Case {
    const char* what;
    std::uint8_t key;
    // The semitone sits above the low fourteen bits, which hold the fraction in steps of 1/16384
    // semitone.
    std::uint32_t tuning;
    Bytes entry;
  };
  // Half a semitone is 8192, sent as two seven-bit halves, upper first: 8192 >> 7 is 0x40 and the
  // rest is 0. The largest fraction, 16383, fills both halves with 0x7F.
  const Case cases[] = {
      {"note 0 at equal temperament", 0, 0, {0, 0, 0, 0}},
      {"E half a semitone down", 64, (63u << 14) + 8192, {64, 63, 0x40, 0x00}},
      {"the smallest step above A", 69, (69u << 14) + 1, {69, 69, 0x00, 0x01}},
      {"the top of the table", 127, 127u << 14, {127, 127, 0x00, 0x00}},
      {"a fraction just short of the next semitone", 60, (60u << 14) + 16383, {60, 60, 0x7F, 0x7F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(tuning_entry(c.key, c.tuning)), c.entry) << c.what;
    // The final 1 is the note count and must match the single entry appended next; 7 head bytes, 4
    // entry bytes and the end byte make 12.
    Bytes whole = {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 1};
    whole.insert(whole.end(), c.entry.begin(), c.entry.end());
    whole.push_back(0xF7);
    EXPECT_EQ(bytes_of(tuning_change(0, c.key, c.tuning)), whole) << c.what;
  }
}

}  // namespace
}  // namespace kvd
