/*
 * Feeds raw MIDI bytes and page taps to an engine and checks the control state they leave and the
 * events they publish. Control change 20 builds a set of quarter-flat pitch classes, where the
 * time since the previous flag decides between adding to the set and starting a new one. Selecting
 * a parameter and then entering data sets the transpose, and the selection is remembered between
 * messages. Tests that depend on time move the fixture's clock by hand. The message builders and
 * the parameter detector are also checked on their own, without an engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/midi_message.hpp"
#include "engine/phone_control.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::EngineProbe;

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::ElementsAre;
using testing::Emitted;
using testing::EngineFixture;
using ::testing::IsEmpty;

// Value 127 clears the set instead of flagging, which the burst tests below rely on.
void flag(EngineFixture& fix, std::uint8_t value) {
  fix.engine->handle_phone_message(Bytes{0xB0, 20, value});
}

// Pitch classes come out in rising order whatever order they were flagged in; an empty set gives
// an empty string.
std::string flats_of(EngineFixture& fix) {
  std::string out;
  fix.control().flats.for_each([&](std::uint8_t pc) { out += std::to_string(pc) + " "; });
  return out;
}

TEST(QuarterFlatBurst, FlagsWithinTheWindowBuildOneSet) {
  EngineFixture fix;
  flag(fix, 8);
  fix.clock->advance(50ms);
  flag(fix, 18);

  EXPECT_EQ(flats_of(fix), "4 9 ");
  EXPECT_THAT(fix.payloads_of("log"), ElementsAre("\"maqam update: quarter-flats [4]\"",
                                                  "\"maqam update: quarter-flats [4, 9]\""));
  EXPECT_EQ(fix.payloads_of("status").size(), 2u);
}

// Elapsed time counts in whole milliseconds, fractions dropped.
TEST(QuarterFlatBurst, WindowEdgeIsTwoHundredWholeMilliseconds) {
  struct Case {
    std::chrono::microseconds gap;
    const char* expected;
  };
  // At 200900 us the count is 200, still inside, so 4 stays; at 201 ms the second flag starts a
  // new set holding 9 alone.
  for (const Case& c : {Case{200ms, "4 9 "}, Case{200900us, "4 9 "}, Case{201ms, "9 "},
                        Case{250ms, "9 "}, Case{0ms, "4 9 "}}) {
    EngineFixture fix;
    flag(fix, 8);
    fix.clock->advance(c.gap);
    flag(fix, 18);
    EXPECT_EQ(flats_of(fix), c.expected) << c.gap.count() << " us";
  }
}

TEST(QuarterFlatBurst, ClockGoingBackwardsCountsAsNoTime) {
  EngineFixture fix;
  flag(fix, 8);
  fix.clock->advance(-5s);
  flag(fix, 18);
  EXPECT_EQ(flats_of(fix), "4 9 ");
}

TEST(QuarterFlatBurst, WindowRunsFromThePreviousFlagNotTheFirst) {
  EngineFixture fix;
  // B comes 450 ms after C, far past the window, yet C stays because each gap is only 150 ms.
  for (std::uint8_t v : {0, 8, 14, 22}) {  // C, E, G, B, each 150 ms after the last
    flag(fix, v);
    fix.clock->advance(150ms);
  }
  EXPECT_EQ(flats_of(fix), "0 4 7 11 ");
}

TEST(QuarterFlatBurst, FirstFlagAfterClearStartsNewSetWhateverTheTime) {
  EngineFixture fix;
  flag(fix, 8);
  flag(fix, 127);
  flag(fix, 18);
  EXPECT_EQ(flats_of(fix), "9 ");
  // Clearing forgets the time of the last flag, and the flag after it sets the time again.
  EXPECT_FALSE(fix.control().last_flat_at == std::nullopt);
}

TEST(QuarterFlatBurst, ClearEmitsOnlyWhenSetWasNotEmpty) {
  EngineFixture fix;
  flag(fix, 127);
  EXPECT_THAT(fix.events(), IsEmpty());

  flag(fix, 8);
  fix.clear_events();
  flag(fix, 127);
  EXPECT_EQ(flats_of(fix), "");
  EXPECT_THAT(fix.payloads_of("log"), ElementsAre("\"maqam update: quarter-flats []\""));
  EXPECT_FALSE(fix.control().last_flat_at.has_value());
}

// A flag publishes even when the set stays the same, unlike a repeated transpose value, which
// publishes nothing.
TEST(QuarterFlatBurst, RepeatedFlagStillPublishes) {
  EngineFixture fix;
  flag(fix, 8);
  flag(fix, 9);  // 9 >> 1 is 4 again
  EXPECT_EQ(fix.payloads_of("log").size(), 2u);
}

TEST(QuarterFlatValue, MapsToPitchClass) {
  struct Case {
    std::uint8_t value;
    std::uint8_t pitch_class;
  };
  // The pitch class is `(value >> 1) % 12`: 24 gives 12, which wraps to 0, and 126 gives 63, which
  // wraps to 3. Bytes past 127 are used whole: 200 gives 100 and so 4, where masking to 7 bits
  // first would give 0.
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{8, 4}, Case{22, 11}, Case{24, 0},
                        Case{126, 3}, Case{200, 4}, Case{255, 7}}) {
    EngineFixture fix;
    flag(fix, c.value);
    EXPECT_EQ(flats_of(fix), std::to_string(c.pitch_class) + " ") << int(c.value);
  }
}

TEST(QuarterFlatBurst, PresetLoadedDirectlyIsExtendedWithinWindowAndReplacedAfter) {
  EngineFixture fix;
  flag(fix, 0);
  // A preset replaces the set without touching the time of the last flag.
  EngineProbe::control(*fix.engine).with([](ControlState& c) {
    c.flats = PitchClassSet::of({4, 11});
  });
  // The flag of 0 was 100 ms ago, so 14 adds 7 to the preset. That flag restarts the window, so
  // 300 ms later the value 2 replaces the whole set with 1.
  fix.clock->advance(100ms);
  flag(fix, 14);
  EXPECT_EQ(flats_of(fix), "4 7 11 ");
  fix.clock->advance(300ms);
  flag(fix, 2);
  EXPECT_EQ(flats_of(fix), "1 ");
}

struct RpnCase {
  const char* name;
  std::vector<Bytes> messages;
  int expected_transpose;
  std::vector<std::string> expected_logs;
};

void PrintTo(const RpnCase& c, std::ostream* os) { *os << c.name; }

class TransposeRpn : public ::testing::TestWithParam<RpnCase> {};

TEST_P(TransposeRpn, SetsTransposeOnlyForCoarseTuning) {
  const RpnCase& tc = GetParam();
  EngineFixture fix;
  for (const Bytes& m : tc.messages) fix.engine->handle_phone_message(m);
  EXPECT_EQ(fix.control().transpose, tc.expected_transpose);
  EXPECT_EQ(fix.payloads_of("log"), tc.expected_logs);
  EXPECT_EQ(fix.engine->get_status().transpose, tc.expected_transpose);
}

// Controllers 101 and 100 carry the high and low half of a registered parameter number; 0 and 2
// together select coarse tuning, and controller 6 then enters its value.
const Bytes SELECT_MSB{0xB0, 101, 0};
const Bytes SELECT_LSB{0xB0, 100, 2};

// The transpose is the data value less 64, held to -24 to +24: 70 gives +6, 30 gives -34 and so
// -24, and 127 gives 63 and so +24. `any_channel` spreads the selection and the entry over three
// channels, so the channel plays no part. With no selection, half of one, or another parameter
// selected, the entry does nothing.
INSTANTIATE_TEST_SUITE_P(
    Phone, TransposeRpn,
    ::testing::Values(
        RpnCase{"plus_6", {SELECT_MSB, SELECT_LSB, {0xB0, 6, 70}}, 6, {"\"transpose -> +6\""}},
        RpnCase{"same_value_twice_one_event",
                {SELECT_MSB, SELECT_LSB, {0xB0, 6, 70}, {0xB0, 6, 70}},
                6,
                {"\"transpose -> +6\""}},
        RpnCase{"latches_stay_for_later_entries",
                {SELECT_MSB, SELECT_LSB, {0xB0, 6, 30}, {0xB0, 6, 127}, {0xB0, 6, 64}},
                0,
                {"\"transpose -> -24\"", "\"transpose -> +24\"", "\"transpose -> +0\""}},
        RpnCase{"limits",
                {SELECT_MSB, SELECT_LSB, {0xB0, 6, 40}, {0xB0, 6, 88}},
                24,
                {"\"transpose -> -24\"", "\"transpose -> +24\""}},
        RpnCase{"any_channel",
                {{0xB7, 101, 0}, {0xBC, 100, 2}, {0xB3, 6, 61}},
                -3,
                {"\"transpose -> -3\""}},
        RpnCase{"no_selection", {{0xB0, 6, 70}}, 0, {}},
        RpnCase{"null_rpn_selected", {{0xB0, 101, 127}, {0xB0, 100, 127}, {0xB0, 6, 70}}, 0, {}},
        RpnCase{"only_lsb_selected", {SELECT_LSB, {0xB0, 6, 70}}, 0, {}},
        RpnCase{"pitch_bend_sensitivity_not_transpose",
                {SELECT_MSB, {0xB0, 100, 0}, {0xB0, 6, 70}},
                0,
                {}},
        RpnCase{"data_entry_lsb_ignored", {SELECT_MSB, SELECT_LSB, {0xB0, 38, 70}}, 0, {}},
        RpnCase{"extra_bytes_ignored",
                {SELECT_MSB, SELECT_LSB, {0xB0, 6, 66, 0x99, 0x12}},
                2,
                {"\"transpose -> +2\""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhoneMessage, NonControlMessagesChangeNothing) {
  EngineFixture fix;
  // Some of these are cut short or empty, and the last starts with 0x14, which is 20, the flag
  // controller's number, but no status byte.
  const Bytes messages[] = {
      {0x90, 64, 100},    {0x80, 64, 0}, {0xE0, 0, 0x30}, {0xC0, 5},
      {0xF0, 0x7E, 0xF7}, {0xB0, 20},    {0xB0},          {},
      {0x14, 8, 1},
  };
  for (const Bytes& m : messages) fix.engine->handle_phone_message(m);
  EXPECT_THAT(fix.events(), IsEmpty());
  EXPECT_THAT(fix.port->messages(), IsEmpty());
  const ControlState c = fix.control();
  EXPECT_TRUE(c.flats.empty());
  EXPECT_EQ(c.transpose, 0);
  // 64 is the key of the note-on above; a phone's note must not enter the voicing.
  EXPECT_FALSE(c.voicing.note_of(64).has_value());
}

TEST(PhoneMessage, OtherControllersAreNotForwarded) {
  EngineFixture fix;
  fix.engine->handle_phone_message(Bytes{0xB0, 7, 100});
  fix.engine->handle_phone_message(Bytes{0xB0, 64, 127});
  EXPECT_THAT(fix.port->messages(), IsEmpty());
  EXPECT_THAT(fix.events(), IsEmpty());
}

TEST(PhoneMessage, ChangePublishesLogThenStatusWithTheNewValue) {
  EngineFixture fix;
  flag(fix, 8);
  fix.engine->handle_phone_message(SELECT_MSB);
  fix.engine->handle_phone_message(SELECT_LSB);
  fix.engine->handle_phone_message(Bytes{0xB0, 6, 62});

  const std::string empty_status_head =
      R"({"keyboard":null,"keyboards_available":[],"output":null,"output_error":null,)"
      R"("iphone":null,"android_connected":false,)";
  // A flag publishes log, status, then tuning; a transpose publishes log and status with no
  // tuning. The two selection messages publish nothing. Payloads are compared as text, so field
  // order and number format count too.
  EXPECT_THAT(fix.events(),
              ElementsAre(Emitted{"log", "\"maqam update: quarter-flats [4]\""},
                          Emitted{"status", empty_status_head + R"("flats":[4],"transpose":0})"},
                          Emitted{"tuning", R"({"maqam":null,"cents":[0.0,0.0,0.0,0.0,-50.0,)"
                                            R"(0.0,0.0,0.0,0.0,0.0,0.0,0.0]})"},
                          Emitted{"log", "\"transpose -> -2\""},
                          Emitted{"status", empty_status_head + R"("flats":[4],"transpose":-2})"}));
}

// Each builder writes a message the named checks read back as what was asked,
// with its channel in the low nibble and out-of-range values kept to data bits.
TEST(MessageBuilders, TheNamedChecksReadBackWhatWasBuilt) {
  struct Case {
    const char* what;
    ShortMessage message;
    ShortMessage expected;
  };
  // A bend is 14 bits, low 7 first: 6144 is 48 * 128, so its bytes are 0x00 and 0x30. It lies a
  // quarter of the way from the centre, 8192, to the bottom, which is 50 cents when the range is
  // two semitones. A key of 200 keeps its low 7 bits, 72, so it cannot be read as a status byte.
  const Case cases[] = {
      {"note-on, channel 1", note_on(0, 60, 100), {0x90, 60, 100}},
      {"note-on, channel 16", note_on(15, 127, 1), {0x9F, 127, 1}},
      {"note-off", note_off(3, 61), {0x83, 61, 0}},
      {"control change", control_change(0, 64, 127), {0xB0, 64, 127}},
      {"a bend 50 cents down", pitch_bend(0, 6144), {0xE0, 0x00, 0x30}},
      {"the centred bend", pitch_bend(1, 8192), {0xE1, 0x00, 0x40}},
      {"the top of the bend", pitch_bend(0, 16383), {0xE0, 0x7F, 0x7F}},
      {"a data byte past 127", note_on(0, 200, 255), {0x90, 200 & 0x7F, 0x7F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message, c.expected) << c.what;
  }
  EXPECT_TRUE(MessageView(note_on(2, 60, 1)).is_note_on());
  EXPECT_TRUE(MessageView(note_off(2, 60)).is_note_off());
  EXPECT_EQ(MessageView(note_on(2, 60, 1)).key(), 60);
  EXPECT_TRUE(MessageView(control_change(0, 20, 8)).is_control_change());
}

// What the generator writes, the detector reads back: the parameter and the
// data entry's value, from the fourth message only; data entry LSB is no entry.
TEST(RpnRoundTrip, TheDetectorReadsWhatTheGeneratorWrites) {
  for (const Rpn rpn : {PITCH_BEND_SENSITIVITY, COARSE_TUNING, Rpn{3, 9}}) {
    // The detector keeps the selection from one `feed` to the next, so each parameter gets a new
    // one.
    RpnDetector detector;
    // Qualified because the loop variable `rpn` hides the function of the same name. Two messages
    // select the parameter, then 70 and 5 are entered.
    const auto messages = kvd::rpn(0, rpn, 70, 5);
    std::vector<RpnDetector::Seen> seen;
    for (const auto& m : messages) {
      EXPECT_TRUE(MessageView(m).is_control_change());
      seen.push_back(detector.feed(m[1], m[2]));
    }
    EXPECT_FALSE(seen[0].data_entry);
    EXPECT_FALSE(seen[1].data_entry);
    EXPECT_TRUE(seen[2].data_entry);
    EXPECT_EQ(seen[2].rpn, rpn);
    EXPECT_EQ(seen[2].value, 70);
    EXPECT_FALSE(seen[3].data_entry);
  }
}

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

// A tap on the phone page flips one pitch class, whatever the burst clock
// says, and is logged and published as a CC 20 flag is.
TEST(PhonePageToggle, FlipsOnePitchClassAndPublishesLikeAFlag) {
  testing::EngineFixture fix;
  EXPECT_TRUE(fix.engine->toggle_flat(4));
  // Five seconds is far past the 200 ms burst window, yet the second tap adds to the set.
  fix.clock->advance(std::chrono::seconds(5));
  EXPECT_TRUE(fix.engine->toggle_flat(11));
  EXPECT_EQ(flats_of(fix), "4 11 ");
  EXPECT_TRUE(fix.engine->toggle_flat(4));
  EXPECT_EQ(flats_of(fix), "11 ");
  EXPECT_THAT(fix.payloads_of("log"),
              ::testing::ElementsAre("\"maqam update: quarter-flats [4]\"",
                                     "\"maqam update: quarter-flats [4, 11]\"",
                                     "\"maqam update: quarter-flats [11]\""));
  EXPECT_EQ(fix.payloads_of("status").size(), 3u);
  // A tap does not start a burst: a CC 20 flag long after it starts a new set.
  EXPECT_FALSE(fix.control().last_flat_at.has_value());
}

TEST(PhonePageToggle, PitchClassesOutsideTheOctaveChangeNothing) {
  testing::EngineFixture fix;
  // A tap outside 0 to 11 is refused, not wrapped: 12 does not become 0 as the CC 20 value 24
  // does.
  for (const int pc : {-1, 12, 127, -128}) EXPECT_FALSE(fix.engine->toggle_flat(pc)) << pc;
  EXPECT_EQ(flats_of(fix), "");
  EXPECT_THAT(fix.events(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kvd
