// What each output mode sends to the DAW, byte by byte: the set-ups, the
// member channels of the MPE zone, the tuning table of the MIDI Tuning
// Standard, the sustain pedal's hold on both, and a switch between modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/midi_message.hpp"
#include "engine/voicing.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using testing::EngineFixture;
using ::testing::IsEmpty;

Bytes b(const ShortMessage& m) { return {m.begin(), m.end()}; }
Bytes bend(std::uint8_t channel, int cents, int range) {
  return b(pitch_bend(channel, bend_value(cents, range)));
}
Bytes on(std::uint8_t channel, std::uint8_t note) { return b(note_on(channel, note, 100)); }
Bytes off(std::uint8_t channel, std::uint8_t note) { return b(note_off(channel, note)); }
Bytes cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) {
  return b(control_change(channel, controller, value));
}
void add_rpn(std::vector<Bytes>& v, std::uint8_t channel, std::uint8_t semitones) {
  for (const auto& m : rpn(channel, PITCH_BEND_SENSITIVITY, semitones, 0)) v.push_back(b(m));
}
// One real-time single-note tuning change.
Bytes tuning(std::initializer_list<std::array<std::uint8_t, 4>> entries) {
  Bytes m = {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, static_cast<std::uint8_t>(entries.size())};
  for (const auto& e : entries) {
    for (const std::uint8_t byte : e) m.push_back(byte);
  }
  m.push_back(0xF7);
  return m;
}

std::vector<Bytes> mpe_setup() {
  std::vector<Bytes> v = {cc(0, 101, 0), cc(0, 100, 6), cc(0, 6, 15)};
  add_rpn(v, 0, 2);
  for (std::uint8_t ch = 1; ch < 16; ++ch) add_rpn(v, ch, 48);
  return v;
}

// An engine in a mode, maqam rast (E and B quarter-flat), with the port's
// log cleared after the set-up.
struct ModeFixture : EngineFixture {
  explicit ModeFixture(const char* mode) {
    EXPECT_TRUE(engine->set_maqam("rast"));
    EXPECT_TRUE(engine->set_output_mode(mode));
    clear();
  }
  void clear() {
    std::lock_guard lock(port->mutex);
    port->sent.clear();
  }
  void down(std::uint8_t key) { play({0x90, key, 100}); }
  void up(std::uint8_t key) { play({0x80, key, 0}); }
  void pedal(bool down) { play({0xB0, 64, static_cast<std::uint8_t>(down ? 127 : 0)}); }
  std::vector<Bytes> sent() { return port->messages(); }
};

TEST(OutputModes, SwitchingFromSingleToMpeCentresChannelOneThenSetsUpTheZone) {
  EngineFixture fix;
  ASSERT_TRUE(fix.engine->set_output_mode("mpe"));
  std::vector<Bytes> expected = {b(pitch_bend(0, 8192))};
  const auto setup = mpe_setup();
  expected.insert(expected.end(), setup.begin(), setup.end());
  EXPECT_EQ(fix.port->messages(), expected);
  EXPECT_THAT(fix.payloads_of("settings"), ElementsAre(R"({"output_mode":"mpe","flat_cents":50})"));
}

TEST(OutputModes, AnUnknownModeOrDepthChangesNothing) {
  EngineFixture fix;
  EXPECT_FALSE(fix.engine->set_output_mode("poly"));
  EXPECT_FALSE(fix.engine->set_output_mode("MPE"));
  EXPECT_FALSE(fix.engine->set_flat_depth(0));
  EXPECT_FALSE(fix.engine->set_flat_depth(100));
  EXPECT_FALSE(fix.engine->set_flat_depth(-50));
  EXPECT_THAT(fix.port->messages(), IsEmpty());
  EXPECT_THAT(fix.payloads_of("settings"), IsEmpty());
  EXPECT_EQ(fix.engine->get_settings(), SoundSettings{});
  // The same settings again: nothing to send, no event.
  EXPECT_TRUE(fix.engine->set_output_mode("single"));
  EXPECT_TRUE(fix.engine->set_flat_depth(50));
  EXPECT_THAT(fix.port->messages(), IsEmpty());
  EXPECT_THAT(fix.payloads_of("settings"), IsEmpty());
}

TEST(OutputModes, TheDepthSetsTheSingleChannelBendAndSendsTheSetUpAgain) {
  ModeFixture fix("single");
  ASSERT_TRUE(fix.engine->set_flat_depth(30));
  fix.down(64);
  std::vector<Bytes> expected;
  add_rpn(expected, 0, 2);
  expected.push_back(bend(0, -30, 2));
  expected.push_back(on(0, 64));
  EXPECT_EQ(fix.sent(), expected);
  EXPECT_EQ(bend_value(-30, 2), 6963);
  EXPECT_EQ(fix.payloads_of("note").back(), "[64,64,-30]");
}

TEST(Mpe, EachNoteGetsTheLeastRecentlyUsedFreeMemberWithItsBendFirst) {
  ModeFixture fix("mpe");
  fix.down(64);              // E, flat: channel 2
  fix.down(60);              // C: channel 3
  fix.up(64);                // channel 2 free again, but used last
  fix.down(71);              // B, flat: channel 4, never used
  fix.play({0xA0, 71, 33});  // pressure follows the note to its channel
  EXPECT_EQ(fix.sent(),
            (std::vector<Bytes>{bend(1, -50, 48), on(1, 64), bend(2, 0, 48), on(2, 60), off(1, 64),
                                bend(3, -50, 48), on(3, 71), Bytes{0xA3, 71, 33}}));
  EXPECT_EQ(bend_value(-50, 48), 8107);
}

TEST(Mpe, AChannelStaysTakenWhileThePedalHoldsItsNote) {
  ModeFixture fix("mpe");
  fix.pedal(true);
  fix.down(64);  // channel 2
  fix.up(64);    // still sounding under the pedal
  fix.down(62);  // channel 3, not 2
  fix.pedal(false);
  fix.up(62);
  fix.down(60);  // 2 and 3 free; 4..16 never used come first
  const auto sent = fix.sent();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0], cc(0, 64, 127));
  EXPECT_EQ(sent[3], off(1, 64));
  EXPECT_EQ(sent[5], on(2, 62));
  EXPECT_EQ(sent[6], cc(0, 64, 0));
  EXPECT_EQ(sent[9], on(3, 60));
}

TEST(Mpe, WithEveryMemberSoundingTheOldestReleasedNoteEndsFirstThenTheOldestHeld) {
  ModeFixture fix("mpe");
  for (std::uint8_t k = 40; k < 55; ++k) fix.down(k);  // channels 2..16, all held
  fix.pedal(true);
  fix.up(45);  // channel 7 now only sounds under the pedal
  fix.clear();
  fix.down(70);  // takes channel 7 from the released note
  fix.down(71);  // every note held: the oldest, key 40 on channel 2, ends
  fix.up(40);    // its key is let go later: nothing more to send
  // Under the pedal a note-off would not end them: their sound is cut.
  EXPECT_EQ(fix.sent(),
            (std::vector<Bytes>{off(6, 45), cc(6, 120, 0), bend(6, 0, 48), on(6, 70), off(1, 40),
                                cc(1, 120, 0), bend(1, -50, 48), on(1, 71)}));
}

TEST(Mpe, TheWheelAndControllersGoToTheManagerChannel) {
  ModeFixture fix("mpe");
  fix.play({0xE5, 0x00, 0x50});
  fix.play({0xB3, 1, 90});
  fix.play({0xD2, 40});
  fix.play({0xC7, 5});
  EXPECT_EQ(fix.sent(),
            (std::vector<Bytes>{{0xE0, 0x00, 0x50}, {0xB0, 1, 90}, {0xD0, 40}, {0xC0, 5}}));
}

TEST(SingleChannel, ThePlayersWheelIsDroppedAsBefore) {
  ModeFixture fix("single");
  fix.play({0xE0, 0x00, 0x50});
  EXPECT_THAT(fix.sent(), IsEmpty());
}

TEST(Mts, TheSetUpTunesAllNoteNumbersInTwoMessages) {
  ModeFixture fix("single");
  ASSERT_TRUE(fix.engine->set_output_mode("mts"));
  const auto sent = fix.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], b(pitch_bend(0, 8192)));  // leaving single
  ASSERT_EQ(sent[1].size(), 7u + 64 * 4 + 1);
  ASSERT_EQ(sent[2].size(), 7u + 64 * 4 + 1);
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 7), (Bytes{0xF0, 0x7F, 0x7F, 8, 2, 0, 64}));
  // Note 64 (E): 50 cents below, semitone 63 and half of the next.
  const auto entry = [&](int n) {
    const Bytes& m = sent[n < 64 ? 1 : 2];
    const auto at = m.begin() + 7 + 4 * (n % 64);
    return Bytes(at, at + 4);
  };
  EXPECT_EQ(entry(64), (Bytes{64, 63, 0x40, 0x00}));
  EXPECT_EQ(entry(60), (Bytes{60, 60, 0x00, 0x00}));
  EXPECT_EQ(entry(11), (Bytes{11, 10, 0x40, 0x00}));
  EXPECT_EQ(entry(127), (Bytes{127, 127, 0x00, 0x00}));
}

TEST(Mts, ASoundingNoteKeepsItsTuningUntilItEnds) {
  ModeFixture fix("mts");
  fix.down(64);                                 // E, flat, tuned at set-up
  ASSERT_TRUE(fix.engine->set_maqam("hijaz"));  // no quarter-flats
  // Every other E and B is retuned at once; 64 sounds, so not yet.
  auto sent = fix.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], on(0, 64));
  EXPECT_EQ(std::count(sent[1].begin(), sent[1].end(), 64), 0) << "note 64 retuned while sounding";
  fix.clear();
  fix.up(64);
  EXPECT_EQ(fix.sent(), (std::vector<Bytes>{off(0, 64), tuning({{64, 64, 0, 0}})}));
}

TEST(Mts, ThePedalDefersTheRetuningToItsRelease) {
  ModeFixture fix("mts");
  fix.pedal(true);
  fix.down(71);
  fix.up(71);
  ASSERT_TRUE(fix.engine->set_flat_depth(20));
  fix.clear();
  fix.pedal(false);
  EXPECT_EQ(fix.sent(), (std::vector<Bytes>{cc(0, 64, 0), tuning({{71, 70, 0x66, 0x33}})}));
}

TEST(Mts, AKeyStruckAgainAtANewTuningEndsTheOldSoundFirst) {
  ModeFixture fix("mts");
  fix.pedal(true);
  fix.down(64);
  fix.up(64);  // 64 flat, held by the pedal
  ASSERT_TRUE(fix.engine->set_maqam("kurd"));
  fix.clear();
  fix.down(64);  // natural now
  EXPECT_EQ(fix.sent(), (std::vector<Bytes>{off(0, 64), tuning({{64, 64, 0, 0}}), on(0, 64)}));
}

TEST(OutputModes, SwitchingWithNotesSoundingEndsThemOnTheirChannelsBeforeTheNewSetUp) {
  ModeFixture fix("mpe");
  fix.down(64);  // channel 2
  fix.down(60);  // channel 3
  fix.pedal(true);
  fix.clear();
  ASSERT_TRUE(fix.engine->set_output_mode("single"));
  std::vector<Bytes> expected = {off(2, 60),    off(1, 64),    cc(0, 64, 0), b(pitch_bend(0, 8192)),
                                 cc(0, 101, 0), cc(0, 100, 6), cc(0, 6, 0)};
  add_rpn(expected, 0, 2);
  expected.push_back(cc(0, 64, 127));  // the pedal still holds what comes next
  EXPECT_EQ(fix.sent(), expected);
  fix.clear();
  fix.up(64);  // released after the switch: its note was ended already
  fix.down(62);
  EXPECT_EQ(fix.sent(), (std::vector<Bytes>{off(0, 64), bend(0, 0, 2), on(0, 62)}));
}

TEST(OutputModes, LeavingMtsPutsTheTableBackToEqualTemperament) {
  ModeFixture fix("mts");
  ASSERT_TRUE(fix.engine->set_output_mode("single"));
  const auto sent = fix.sent();
  ASSERT_GE(sent.size(), 1u);
  // E and B in every octave: 21 notes back to their own semitone.
  ASSERT_EQ(sent[0].size(), 7u + 21 * 4 + 1);
  EXPECT_EQ(sent[0][6], 21);
  for (std::size_t i = 7; i + 4 < sent[0].size(); i += 4) {
    EXPECT_EQ(sent[0][i + 1], sent[0][i]) << "note " << int{sent[0][i]};
    EXPECT_EQ(sent[0][i + 2], 0);
    EXPECT_EQ(sent[0][i + 3], 0);
  }
}

// The keyboard let go with two keys down, a third held only by the pedal and
// the quarter-flats cleared since they were struck: each held note ends on
// its channel, the pedal is released, and in mts the note numbers now silent
// get the tuning they need. The key table starts empty; a second let-go sends
// nothing.
struct LetGoCase {
  const char* mode;
  std::vector<Bytes> expected;
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.mode; }

class LetGoByMode : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(LetGoByMode, EndsEveryNoteTheKeyboardHoldsOnItsChannel) {
  ModeFixture fix(GetParam().mode);
  fix.down(64);  // E, a quarter-flat in rast
  fix.down(60);
  fix.pedal(true);
  fix.down(67);
  fix.up(67);
  fix.engine->handle_phone_message(Bytes{0xB0, 0x14, 127});  // no quarter-flats now
  fix.clear();

  fix.engine->keyboard_let_go(*fix.output);
  EXPECT_EQ(fix.sent(), GetParam().expected);
  const ControlState c = fix.control();
  EXPECT_FALSE(c.voicing.note_of(60) || c.voicing.note_of(64) || c.voicing.note_of(67));
  fix.clear();
  fix.engine->keyboard_let_go(*fix.output);
  EXPECT_THAT(fix.sent(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LetGoByMode,
    ::testing::Values(LetGoCase{"single", {off(0, 60), off(0, 64), cc(0, 64, 0)}},
                      LetGoCase{"mpe", {off(2, 60), off(1, 64), cc(0, 64, 0)}},
                      // E4 back to its own semitone.
                      LetGoCase{"mts",
                                {off(0, 60), off(0, 64), cc(0, 64, 0), tuning({{64, 64, 0, 0}})}}),
    [](const ::testing::TestParamInfo<LetGoCase>& info) { return std::string(info.param.mode); });

TEST(LetGoBeforeEnd, TheNotesLeaveFirstAndLaterKeysAreDroppedOrPlayed) {
  for (const auto after : {Engine::KeysAfter::Dropped, Engine::KeysAfter::Played}) {
    ModeFixture fix("single");
    fix.down(60);
    fix.clear();
    fix.engine->let_go_before_end(after, std::chrono::milliseconds(500));
    EXPECT_EQ(fix.sent(), std::vector<Bytes>{off(0, 60)});
    {
      std::lock_guard lock(fix.port->mutex);
      EXPECT_THAT(fix.port->drains, ElementsAre(std::chrono::milliseconds(500)));
    }
    fix.clear();
    fix.down(62);
    if (after == Engine::KeysAfter::Dropped) {
      EXPECT_THAT(fix.sent(), IsEmpty());
    } else {
      EXPECT_EQ(fix.sent(), (std::vector<Bytes>{bend(0, 0, 2), on(0, 62)}));
    }
  }
}

}  // namespace
}  // namespace kvd
