// What each output mode sends to the DAW, byte by byte: the set-ups, the
// member channels of the MPE zone, the tuning table of the MIDI Tuning
// Standard, the sustain pedal's hold on both, and a switch between modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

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

// A registered parameter by CC 6 alone, then the null parameter.
void add_coarse(std::vector<Bytes>& v, std::uint8_t channel, std::uint8_t lsb, std::uint8_t value) {
  for (const Bytes& m : {cc(channel, 101, 0), cc(channel, 100, lsb), cc(channel, 6, value),
                         cc(channel, 101, 127), cc(channel, 100, 127)}) {
    v.push_back(m);
  }
}

std::vector<Bytes> mpe_setup() {
  std::vector<Bytes> v;
  add_coarse(v, 0, 6, 15);  // the zone
  add_coarse(v, 0, 0, 2);   // the manager's bend range
  for (std::uint8_t ch = 1; ch < 16; ++ch) add_coarse(v, ch, 0, 48);
  return v;
}

// Tuning bank 0, tuning program 0, the null parameter.
const std::vector<Bytes> MTS_SELECTION = {cc(0, 101, 0),   cc(0, 100, 4),  cc(0, 6, 0),
                                          cc(0, 101, 0),   cc(0, 100, 3),  cc(0, 6, 0),
                                          cc(0, 101, 127), cc(0, 100, 127)};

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
  // The same depth again: nothing to send, no event.
  EXPECT_TRUE(fix.engine->set_flat_depth(50));
  EXPECT_THAT(fix.port->messages(), IsEmpty());
  EXPECT_THAT(fix.payloads_of("settings"), IsEmpty());
}

// Choosing the mode that is on already sends its set-up again (the way to
// reach an instrument connected after it where the driver tells nobody),
// and changes no setting.
TEST(OutputModes, ChoosingTheModeAgainSendsItsSetUpAgain) {
  std::vector<Bytes> single;
  add_rpn(single, 0, 2);
  std::vector<Bytes> mts = MTS_SELECTION;
  const std::pair<const char*, std::vector<Bytes>> cases[] = {
      {"single", single}, {"mpe", mpe_setup()}, {"mts", mts}};
  for (const auto& [mode, setup] : cases) {
    ModeFixture fix(mode);
    fix.clear_events();
    ASSERT_TRUE(fix.engine->set_output_mode(mode));
    auto sent = fix.sent();
    if (std::string(mode) == "mts") {
      ASSERT_EQ(sent.size(), setup.size() + 2) << mode;  // and the table in two messages
      sent.resize(setup.size());
    }
    EXPECT_EQ(sent, setup) << mode;
    EXPECT_THAT(fix.payloads_of("settings"), IsEmpty()) << mode;
  }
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
  fix.play({0xA0, 71, 33});  // pressure follows the note to its channel, as its channel's
  fix.play({0xA0, 62, 40});  // no note of that key sounds: nothing
  EXPECT_EQ(fix.sent(),
            (std::vector<Bytes>{bend(1, -50, 48), on(1, 64), bend(2, 0, 48), on(2, 60), off(1, 64),
                                bend(3, -50, 48), on(3, 71), Bytes{0xD3, 33}}));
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

TEST(Mts, TheSetUpChoosesTuningProgramZeroThenSendsTheWholeTable) {
  ModeFixture fix("mts");
  fix.down(64);  // E, flat: its entry goes out before its note-on
  fix.up(64);
  fix.clear();
  ASSERT_TRUE(fix.engine->set_output_mode("mts"));
  const auto sent = fix.sent();
  ASSERT_EQ(sent.size(), MTS_SELECTION.size() + 2);
  EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + 8), MTS_SELECTION);
  const Bytes& low = sent[8];
  const Bytes& high = sent[9];
  ASSERT_EQ(low.size(), 7u + 64 * 4 + 1);
  ASSERT_EQ(high.size(), 7u + 64 * 4 + 1);
  EXPECT_EQ(Bytes(low.begin(), low.begin() + 7), (Bytes{0xF0, 0x7F, 0x7F, 8, 2, 0, 64}));
  const auto entry = [&](int n) {
    const Bytes& m = n < 64 ? low : high;
    const auto at = m.begin() + 7 + 4 * (n % 64);
    return Bytes(at, at + 4);
  };
  // The table as the DAW has it: note 64 as its last note-on tuned it (50
  // cents below: semitone 63 and half of the next), the others untouched.
  EXPECT_EQ(entry(64), (Bytes{64, 63, 0x40, 0x00}));
  EXPECT_EQ(entry(60), (Bytes{60, 60, 0x00, 0x00}));
  EXPECT_EQ(entry(71), (Bytes{71, 71, 0x00, 0x00}));
  EXPECT_EQ(entry(127), (Bytes{127, 127, 0x00, 0x00}));
}

// Each note-on's entry: sent whenever the note is not equal-tempered (again
// and again, for a recording or an instrument loaded late), and once more
// when it goes back to equal temperament; nothing else changes an entry.
TEST(Mts, ANoteOnCarriesItsEntryWheneverItIsNotEqualTemperamentOrWasNot) {
  ModeFixture fix("mts");
  fix.down(64);  // E, flat
  fix.up(64);
  fix.down(64);  // the same again: sent again
  fix.up(64);
  ASSERT_TRUE(fix.engine->set_maqam("hijaz"));  // no quarter-flats: nothing sent yet
  fix.down(64);                                 // back to its own semitone, once
  fix.up(64);
  fix.down(64);  // equal-tempered, and so sent last: nothing before it
  fix.up(64);
  fix.down(60);  // C, never anything else
  EXPECT_EQ(fix.sent(), (std::vector<Bytes>{tuning({{64, 63, 0x40, 0}}), on(0, 64), off(0, 64),
                                            tuning({{64, 63, 0x40, 0}}), on(0, 64), off(0, 64),
                                            tuning({{64, 64, 0, 0}}), on(0, 64), off(0, 64),
                                            on(0, 64), off(0, 64), on(0, 60)}));
}

TEST(Mts, NoEntryChangesAfterANoteOffOrThePedalsRelease) {
  ModeFixture fix("mts");
  fix.down(71);  // B, flat
  fix.pedal(true);
  fix.down(64);
  fix.up(64);  // held by the pedal
  ASSERT_TRUE(fix.engine->set_flat_depth(20));
  fix.engine->nudge_transpose(1);
  fix.clear();
  fix.up(71);
  fix.pedal(false);
  fix.engine->handle_phone_message(Bytes{0xB0, 0x14, 127});  // no quarter-flats
  EXPECT_EQ(fix.sent(), (std::vector<Bytes>{off(0, 71), cc(0, 64, 0)}));
}

TEST(Mts, ANoteNumberStruckAgainAtANewTuningEndsTheOldSoundFirst) {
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
  std::vector<Bytes> expected = {off(2, 60), off(1, 64), cc(0, 64, 0), b(pitch_bend(0, 8192))};
  add_coarse(expected, 0, 6, 0);  // the zone ends
  add_rpn(expected, 0, 2);
  expected.push_back(cc(0, 64, 127));  // the pedal still holds what comes next
  EXPECT_EQ(fix.sent(), expected);
  fix.clear();
  fix.engine->nudge_transpose(-2);
  fix.up(64);  // released after the switch: its note was ended already, nothing more
  fix.down(64);
  EXPECT_EQ(fix.sent(), (std::vector<Bytes>{bend(0, -50, 2), on(0, 62)}));
}

TEST(OutputModes, LeavingMtsPutsTheTableBackToEqualTemperament) {
  ModeFixture fix("mts");
  fix.down(64);
  fix.up(64);
  fix.down(71);
  fix.down(60);
  fix.clear();
  ASSERT_TRUE(fix.engine->set_output_mode("single"));
  std::vector<Bytes> expected = {off(0, 60), off(0, 71), tuning({{64, 64, 0, 0}, {71, 71, 0, 0}})};
  add_rpn(expected, 0, 2);
  EXPECT_EQ(fix.sent(), expected);
}

// The keyboard let go with two keys down, a third held only by the pedal and
// the quarter-flats cleared since they were struck: each held note ends on
// its channel and the pedal is released; in mts no entry changes. The key
// table starts empty; a second let-go sends nothing, and neither do the
// keys' releases afterwards.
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

  fix.engine->keyboard_let_go(*fix.virtual_port);
  EXPECT_EQ(fix.sent(), GetParam().expected);
  const ControlState c = fix.control();
  EXPECT_FALSE(c.voicing.note_of(60) || c.voicing.note_of(64) || c.voicing.note_of(67));
  fix.clear();
  fix.engine->keyboard_let_go(*fix.virtual_port);
  fix.up(64);
  fix.up(60);
  EXPECT_THAT(fix.sent(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LetGoByMode,
    ::testing::Values(LetGoCase{"single", {off(0, 60), off(0, 64), cc(0, 64, 0)}},
                      LetGoCase{"mpe", {off(2, 60), off(1, 64), cc(0, 64, 0)}},
                      LetGoCase{"mts", {off(0, 60), off(0, 64), cc(0, 64, 0)}}),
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

// A key whose note Korvanda ended itself sends nothing when it is released,
// even after the transpose moved: a note-off for key + the transpose now
// would end another key's note. Each case ends key 64's note its own way,
// moves the transpose by +2 so that key 62 now plays note 64, and releases
// key 64 while key 62 sounds.
struct EndedCase {
  const char* name;
  const char* mode;
  std::function<void(ModeFixture&)> end_key_64;
};

void PrintTo(const EndedCase& c, std::ostream* os) { *os << c.name; }

class EndedByKorvanda : public ::testing::TestWithParam<EndedCase> {};

TEST_P(EndedByKorvanda, ItsKeysReleaseSendsNothing) {
  ModeFixture fix(GetParam().mode);
  fix.down(64);
  GetParam().end_key_64(fix);
  fix.engine->nudge_transpose(2);
  fix.down(62);  // plays note 64
  const auto note_64 = fix.control().voicing.note_of(62);
  ASSERT_EQ(note_64, std::optional<std::uint8_t>(64));
  fix.clear();
  fix.up(64);
  EXPECT_THAT(fix.sent(), IsEmpty());
  fix.down(64);  // pressed afresh, it plays and ends as ever
  fix.up(64);
  const auto sent = fix.sent();
  ASSERT_GE(sent.size(), 2u);
  const Bytes& played = sent[sent.size() - 2];
  EXPECT_EQ(played, on(played[0] & 0x0F, 66));
  EXPECT_EQ(sent.back(), off(played[0] & 0x0F, 66));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndedByKorvanda,
    ::testing::Values(EndedCase{"single_let_go", "single",
                                [](ModeFixture& f) { f.engine->keyboard_let_go(*f.virtual_port); }},
                      EndedCase{"mts_let_go", "mts",
                                [](ModeFixture& f) { f.engine->keyboard_let_go(*f.virtual_port); }},
                      EndedCase{"single_mode_switch", "single",
                                [](ModeFixture& f) {
                                  ASSERT_TRUE(f.engine->set_output_mode("mts"));
                                  ASSERT_TRUE(f.engine->set_output_mode("single"));
                                }},
                      // D sharp, natural, played a semitone up meets E's flat note 64.
                      EndedCase{"mts_note_number_struck_at_another_tuning", "mts",
                                [](ModeFixture& f) {
                                  f.engine->nudge_transpose(1);
                                  f.down(63);
                                  f.up(63);
                                  f.engine->nudge_transpose(-1);
                                }},
                      EndedCase{"mpe_channel_taken_by_the_sixteenth_note", "mpe",
                                [](ModeFixture& f) {
                                  for (std::uint8_t k = 40; k < 55; ++k)
                                    f.down(k);  // the last takes 64's
                                  for (std::uint8_t k = 40; k < 55; ++k) f.up(k);
                                }}),
    [](const ::testing::TestParamInfo<EndedCase>& info) { return std::string(info.param.name); });

// The keyboard's own parameter selection and data entry (RPN, NRPN, data
// entry, increment and decrement) never reach the DAW in any mode, so the
// bend range and tuning Korvanda plays in stay its own; other controllers
// pass.
TEST(KeyboardParameters, SelectionAndDataEntryAreNotForwardedInAnyMode) {
  for (const char* mode : {"single", "mpe", "mts"}) {
    ModeFixture fix(mode);
    for (const std::uint8_t controller : {6, 38, 96, 97, 98, 99, 100, 101}) {
      fix.play({0xB2, controller, 12});
      EXPECT_THAT(fix.sent(), IsEmpty()) << mode << " controller " << int{controller};
    }
    fix.play({0xB2, 7, 90});
    EXPECT_EQ(fix.sent(), std::vector<Bytes>{cc(0, 7, 90)}) << mode;
  }
}

}  // namespace
}  // namespace kvd
