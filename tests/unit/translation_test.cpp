/*
 * Plays raw keyboard messages into a fixture engine and compares the bytes recorded at the virtual
 * port, and the event payloads, with exact expectations. A table covers single messages under a
 * given set of flats and transpose. The tests after it cover what depends on order: a release must
 * find the note its press sent, even when the transpose changed in between. The rest deal with an
 * absent or closed port, the length limit on passed-through messages, and the arithmetic from
 * cents to a pitch bend value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "engine/phone_control.hpp"
#include "engine/translation.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::EngineProbe;

using testing::Bytes;
using ::testing::ElementsAre;
using testing::EngineFixture;
using ::testing::IsEmpty;

// Writes the control state directly instead of sending phone messages, which lets the table test
// demand an empty log afterwards. The transpose is narrowed to eight bits, so callers must stay
// within -128 to 127.
void set_control(Engine& engine, PitchClassSet flats, int transpose) {
  EngineProbe::control(engine).with([&](ControlState& c) {
    c.flats = flats;
    c.transpose = static_cast<std::int8_t>(transpose);
  });
}

// Sets the transpose the way a phone does, through registered parameter 2 (coarse tuning).
// Controllers 101 and 100 select the parameter and must come before controller 6, which carries
// the value. 64 stands for no shift, so 12 semitones go out as 76 and 0 as 64.
void phone_transpose(Engine& engine, int semitones) {
  for (Bytes m : {Bytes{0xB0, 101, 0}, Bytes{0xB0, 100, 2},
                  Bytes{0xB0, 6, static_cast<std::uint8_t>(64 + semitones)}}) {
    engine.handle_phone_message(m);
  }
}

struct TranslationCase {
  const char* name;
  PitchClassSet flats;
  int transpose;
  Bytes input;
  // Whole messages in sending order; an empty list means that nothing may reach the port.
  std::vector<Bytes> expected_out;
  // Each payload reads [key pressed, note sent, cents]: [64,65,-50] is key 64 sent as 65, a
  // quarter tone low.
  std::vector<std::string> expected_notes;  // "note" payloads
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; a failure then shows the case name instead of a dump of the object.
void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

class TranslationTable : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(TranslationTable, ProducesExactlyTheDawBytesAndNoteEvents) {
  const TranslationCase& tc = GetParam();
  EngineFixture fix;
  set_control(*fix.engine, tc.flats, tc.transpose);

  fix.play(tc.input);

  // Compares the full lists, so an extra, missing or reordered message fails as well as a wrong
  // byte.
  EXPECT_EQ(fix.port->messages(), tc.expected_out);
  EXPECT_EQ(fix.payloads_of("note"), tc.expected_notes);
  EXPECT_THAT(fix.payloads_of("log"), IsEmpty());
}

// The empty set, for cases where no pitch class is flagged.
const PitchClassSet NOT_PLAYED;
const PitchClassSet kE = PitchClassSet::of({4});

// A note-on is preceded by its bend. Natural is 8192, sent low seven bits first as 00 40; 50 cents
// down is 6144, sent as 00 30. Flatness goes by the key pressed: with a transpose of 1, key 64
// (class 4) is flat though 65 is sent, while key 63 stays natural though it lands on 64. The sum
// is limited to 0 to 127, so 120 + 24 gives 127. Case names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, TranslationTable,
    ::testing::Values(
        TranslationCase{"natural_key",
                        NOT_PLAYED,
                        0,
                        {0x90, 60, 100},
                        {{0xE0, 0x00, 0x40}, {0x90, 60, 100}},
                        {"[60,60,0]"}},
        TranslationCase{"note_on_any_channel_to_channel_1",
                        NOT_PLAYED,
                        0,
                        {0x95, 0x3C, 0x64},
                        {{0xE0, 0x00, 0x40}, {0x90, 0x3C, 0x64}},
                        {"[60,60,0]"}},
        TranslationCase{"flat_by_pitch_class_as_pressed",
                        kE,
                        1,
                        {0x90, 64, 100},
                        {{0xE0, 0x00, 0x30}, {0x90, 65, 100}},
                        {"[64,65,-50]"}},
        TranslationCase{"transposed_onto_flat_class_is_not_flat",
                        kE,
                        1,
                        {0x90, 63, 100},
                        {{0xE0, 0x00, 0x40}, {0x90, 64, 100}},
                        {"[63,64,0]"}},
        TranslationCase{"flat_in_every_octave",
                        kE,
                        0,
                        {0x90, 16, 1},
                        {{0xE0, 0x00, 0x30}, {0x90, 16, 1}},
                        {"[16,16,-50]"}},
        TranslationCase{"transpose_limited_at_127",
                        NOT_PLAYED,
                        24,
                        {0x90, 120, 64},
                        {{0xE0, 0x00, 0x40}, {0x90, 127, 64}},
                        {"[120,127,0]"}},
        TranslationCase{"transpose_limited_at_0",
                        NOT_PLAYED,
                        -24,
                        {0x90, 10, 64},
                        {{0xE0, 0x00, 0x40}, {0x90, 0, 64}},
                        {"[10,0,0]"}},
        TranslationCase{"key_byte_above_127_still_limited",
                        NOT_PLAYED,
                        0,
                        {0x90, 200, 64},
                        {{0xE0, 0x00, 0x40}, {0x90, 127, 64}},
                        {"[200,127,0]"}},
        TranslationCase{"note_off_without_entry_uses_transpose",
                        NOT_PLAYED,
                        5,
                        {0x80, 60, 64},
                        {{0x80, 65, 0x00}},
                        {}},
        TranslationCase{"note_off_without_entry_limited",
                        NOT_PLAYED,
                        24,
                        {0x8F, 120, 0},
                        {{0x80, 127, 0x00}},
                        {}},
        TranslationCase{
            "velocity_0_note_on_is_note_off", NOT_PLAYED, 0, {0x93, 60, 0}, {{0x80, 60, 0x00}}, {}},
        TranslationCase{"program_change_folded", NOT_PLAYED, 7, {0xC5, 0x07}, {{0xC0, 0x07}}, {}},
        TranslationCase{
            "control_change_folded", NOT_PLAYED, 7, {0xB3, 0x07, 0x64}, {{0xB0, 0x07, 0x64}}, {}},
        TranslationCase{
            "short_control_change_folded", NOT_PLAYED, 0, {0xB3, 0x07}, {{0xB0, 0x07}}, {}},
        TranslationCase{
            "poly_pressure_folded", NOT_PLAYED, 0, {0xA2, 60, 30}, {{0xA0, 60, 30}}, {}},
        TranslationCase{"channel_pressure_folded", NOT_PLAYED, 0, {0xDE, 5}, {{0xD0, 5}}, {}},
        TranslationCase{"lone_status_byte_folded", NOT_PLAYED, 0, {0xC9}, {{0xC0}}, {}},
        TranslationCase{"overlong_control_change_passed_whole",
                        NOT_PLAYED,
                        0,
                        {0xB1, 7, 100, 5, 6},
                        {{0xB0, 7, 100, 5, 6}},
                        {}},
        TranslationCase{"pitch_bend_dropped", NOT_PLAYED, 0, {0xE3, 0x00, 0x50}, {}, {}},
        TranslationCase{
            "sysex_dropped", NOT_PLAYED, 0, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {}, {}},
        TranslationCase{"clock_dropped", NOT_PLAYED, 0, {0xF8}, {}, {}},
        TranslationCase{"active_sensing_dropped", NOT_PLAYED, 0, {0xFE}, {}, {}},
        TranslationCase{"stray_data_bytes_dropped", NOT_PLAYED, 0, {0x3C, 0x40, 0x10}, {}, {}},
        TranslationCase{"empty_message_dropped", NOT_PLAYED, 0, {}, {}, {}},
        TranslationCase{"short_note_on_dropped", NOT_PLAYED, 0, {0x90, 60}, {}, {}},
        TranslationCase{"short_note_off_dropped", NOT_PLAYED, 0, {0x80}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The press sends 60 + 12 = 72. A release worked out from the transpose in force by then would
// send 60 and leave 72 sounding.
TEST(Translation, NoteOffMatchesItsNoteOnAfterTransposeChange) {
  EngineFixture fix;
  phone_transpose(*fix.engine, 12);
  fix.play(Bytes{0x90, 60, 100});
  phone_transpose(*fix.engine, 0);
  fix.play(Bytes{0x80, 60, 0});

  EXPECT_THAT(fix.port->messages(),
              ElementsAre(Bytes{0xE0, 0x00, 0x40}, Bytes{0x90, 72, 100}, Bytes{0x80, 72, 0}));
}

TEST(Translation, RepeatedPressOverwritesEntryAndSecondReleaseFallsBack) {
  EngineFixture fix;
  fix.play(Bytes{0x90, 60, 100});  // sends 60
  set_control(*fix.engine, {}, 2);
  fix.play(Bytes{0x90, 60, 100});  // sends 62, replaces the entry
  set_control(*fix.engine, {}, 5);
  fix.play(Bytes{0x80, 60, 0});  // releases 62
  // Velocity 0 makes this a release. The one before it used up the entry, so the note comes from
  // the current transpose.
  fix.play(Bytes{0x90, 60, 0});  // no entry left: 60 + 5

  const auto sent = fix.port->messages();
  // Two messages for each press, a bend and a note-on, and one for each release; indexes 0 and 2
  // are the bends.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1], (Bytes{0x90, 60, 100}));
  EXPECT_EQ(sent[3], (Bytes{0x90, 62, 100}));
  EXPECT_EQ(sent[4], (Bytes{0x80, 62, 0}));
  EXPECT_EQ(sent[5], (Bytes{0x80, 65, 0}));
}

TEST(Translation, FlatControlFromKeyboardChangesSetAndIsNotForwarded) {
  EngineFixture fix;
  // Controller 20 flags pitch class value / 2, so 8 flags class 4, whatever the channel.
  fix.play(Bytes{0xB4, 20, 8});
  fix.play(Bytes{0x90, 64, 90});

  EXPECT_TRUE(fix.control().flats == PitchClassSet::of({4}));
  EXPECT_THAT(fix.port->messages(), ElementsAre(Bytes{0xE0, 0x00, 0x30}, Bytes{0x90, 64, 90}));
  EXPECT_THAT(fix.payloads_of("log"), ElementsAre("\"maqam update: quarter-flats [4]\""));
  EXPECT_THAT(fix.payloads_of("note"), ElementsAre("[64,64,-50]"));
}

TEST(Translation, ClearingAnEmptySetFromKeyboardDoesNothing) {
  EngineFixture fix;
  // Value 127 clears the flags. With none set nothing changes, so not even a log event may appear.
  fix.play(Bytes{0xB0, 20, 127});
  EXPECT_THAT(fix.port->messages(), IsEmpty());
  EXPECT_THAT(fix.events(), IsEmpty());
}

TEST(Translation, WithoutPortMessagesAreDroppedButStateAndEventsStand) {
  EngineFixture fix(/*port_up=*/false);
  set_control(*fix.engine, kE, 3);
  fix.play(Bytes{0x90, 64, 100});

  EXPECT_THAT(fix.payloads_of("note"), ElementsAre("[64,67,-50]"));
  // The entry is kept without a port (64 + 3 = 67), so a later release can still find its note.
  EXPECT_EQ(fix.control().voicing.note_of(64), std::optional<std::uint8_t>(67));
}

TEST(Translation, ClosedPortDropsMessagesSilently) {
  EngineFixture fix;
  fix.virtual_port->send_all(DawBytes{});  // an empty set of bytes sends nothing
  // The new handle records into the same fix.port, so a message sent through it would show up in
  // the check below.
  fix.virtual_port->install(std::make_unique<testing::RecordingVirtualPortHandle>(fix.port));
  fix.virtual_port->close();
  fix.play(Bytes{0x90, 60, 100});
  EXPECT_THAT(fix.port->messages(), IsEmpty());
  EXPECT_THAT(fix.payloads_of("note"), ElementsAre("[60,60,0]"));
}

// No keyboard driver delivers a channel message this long; it is not sent at
// all rather than cut short, and nothing on the way touches the heap for it.
TEST(Translation, APassedThroughMessageBeyondTheInlineRoomIsNotSent) {
  EngineFixture fix;
  // Filled with 0x01, which also makes the controller number 1; controller 20 would be taken as a
  // flat control and not passed through.
  Bytes longest(MAX_PASSED_THROUGH, 0x01);
  longest[0] = 0xB2;
  Bytes too_long(MAX_PASSED_THROUGH + 1, 0x01);
  too_long[0] = 0xB2;
  fix.play(too_long);
  fix.play(longest);
  // The expected copy differs only in its status byte, since channel 3 is folded to channel 1.
  longest[0] = 0xB0;
  EXPECT_THAT(fix.port->messages(), ElementsAre(longest));
}

struct BendCase {
  std::int32_t cents;
  std::uint16_t value;
};

TEST(BendValue, ScalesTwoHundredCentsToFullRange) {
  // The values fit 8192 + cents * 8191 / 200, rounded: 50 adds 2047.75 and gives 10240, and -200
  // gives 1, not 0. At 100 and -100 the offset is 4095.5, rounded away from the centre both ways.
  // Past the range the result is held at 0 or 16383, and the two extreme integers must not
  // overflow on the way there.
  const BendCase cases[] = {
      {-50, 6144},  {0, 8192},          {50, 10240},    {-200, 1},  {200, 16383},
      {100, 12288}, {-100, 4096},       {1, 8233},      {-1, 8151}, {1000, 16383},
      {-1000, 0},   {INT32_MAX, 16383}, {INT32_MIN, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bend_value(c.cents, BEND_RANGE_SEMITONES), c.value) << c.cents << " cents";
  }
}

}  // namespace
}  // namespace kvd
