#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "app/commands.hpp"

#include "engine/phone_control.hpp"
#include "engine_under_test.hpp"
#include "midi/keyboard_worker.hpp"
#include "receiving_synth.hpp"

namespace kvd {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using testing::EngineUnderTest;
using testing::eventually;
using ::testing::IsEmpty;
using testing::JackServer;
using testing::keyboard_reaches;
using testing::MidiPeer;
using testing::PeerMessage;
using testing::ReceivingSynth;
using ::testing::UnorderedElementsAre;
using Dir = MidiPeer::Direction;

const Bytes RPN_MSB{0xB0, 0x65, 0x00}, RPN_LSB{0xB0, 0x64, 0x00}, RANGE{0xB0, 0x06, 0x02},
    CENTS{0xB0, 0x26, 0x00};
const Bytes FLAT_BEND{0xE0, 0x00, 0x30}, CENTRED_BEND{0xE0, 0x00, 0x40};

class JackMidi : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  JackServer server;
};

// What each side saw, for a failure message.
std::string what_happened(const MidiPeer& daw, const MidiPeer& keyboard,
                          const EngineUnderTest& engine) {
  return "the DAW received " + ::testing::PrintToString(daw.received()) + "; the keyboard sent " +
         ::testing::PrintToString(keyboard.received()) + "; the log says " +
         ::testing::PrintToString(engine.logs());
}

bool keyboard_is(const EngineUnderTest& b, const std::string& name) {
  return b.status().keyboard == name;
}

TEST_F(JackMidi, KeysArriveTranslatedAtTheDaw) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(daw);
  ASSERT_TRUE(eventually(
      [&] { return engine.log_count("keyboard connected: Yamaha P-125:midi_out") == 1; }));
  ASSERT_TRUE(eventually([&] { return engine.status().output == "Korvanda"; }));
  // The engine's own port is an output too, but never a keyboard.
  EXPECT_THAT(engine.status().keyboards_available, ElementsAre("Yamaha P-125:midi_out"));
  EXPECT_THAT(engine.logs(), ElementsAre("\"keyboard connected: Yamaha P-125:midi_out\""));
  ASSERT_TRUE(keyboard_reaches(keyboard, daw));

  engine.engine->handle_phone_message(Bytes{0xB0, 0x14, 0x08});  // E (4) quarter-flat
  keyboard.send({0x95, 64, 100});                                // E on channel 6
  keyboard.send({0xF8});
  keyboard.send({0xF1, 0x10});
  keyboard.send({0x93, 60, 90});
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 8; }))
      << what_happened(daw, keyboard, engine);

  // Transpose +12, then release both keys: each note-off matches its note-on.
  for (const Bytes& m : {Bytes{0xB0, 0x65, 0x00}, Bytes{0xB0, 0x64, 0x02}, Bytes{0xB0, 0x06, 76}}) {
    engine.engine->handle_phone_message(m);
  }
  keyboard.send({0x83, 60, 40});
  keyboard.send({0x95, 64, 0});
  keyboard.send({0x92, 62, 0});  // never pressed: the current transpose applies
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 11; }))
      << what_happened(daw, keyboard, engine);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more cycles: nothing else

  EXPECT_THAT(
      daw.received(),
      ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS, FLAT_BEND, Bytes{0x90, 64, 100}, CENTRED_BEND,
                  Bytes{0x90, 60, 90}, Bytes{0x80, 60, 0}, Bytes{0x80, 64, 0}, Bytes{0x80, 74, 0}));
}

// A DAW connected after the port came up gets the output mode's set-up (here
// the MPE zone's) before the first key it hears, and each note then sounds on
// a member channel of its own.
TEST_F(JackMidi, ADawConnectingLateGetsTheSetUpBeforeItsFirstKey) {
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine;
  ASSERT_TRUE(engine.engine->set_output_mode("mpe"));
  ASSERT_TRUE(eventually([&] { return engine.status().output == "Korvanda"; }));
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));

  MidiPeer daw("DAW", "in", Dir::In);
  ASSERT_TRUE(daw.connect_from("Korvanda:Korvanda"));
  // Each parameter by CC 6 alone, then the null parameter: the zone, then
  // the bend ranges.
  std::vector<Bytes> expected = {
      {0xB0, 101, 0}, {0xB0, 100, 6}, {0xB0, 6, 15}, {0xB0, 101, 127}, {0xB0, 100, 127}};
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    const auto status = static_cast<std::uint8_t>(0xB0 | channel);
    const std::uint8_t range = channel == 0 ? 2 : 48;
    for (const Bytes& m : {Bytes{status, 101, 0}, Bytes{status, 100, 0}, Bytes{status, 6, range},
                           Bytes{status, 101, 127}, Bytes{status, 100, 127}}) {
      expected.push_back(m);
    }
  }
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= expected.size(); }))
      << what_happened(daw, keyboard, engine);
  // Pressure on a key that is not down goes nowhere in this mode; the wheel
  // goes to channel 1.
  const Bytes wheel_probe = {0xE0, 0x00, 0x40};
  ASSERT_TRUE(keyboard_reaches(keyboard, daw, wheel_probe));
  const auto without_probes = [&] {
    std::vector<Bytes> got = daw.received();
    got.erase(std::remove(got.begin(), got.end(), wheel_probe), got.end());
    return got;
  };

  engine.engine->handle_phone_message(Bytes{0xB0, 0x14, 0x08});  // E (4) quarter-flat
  keyboard.send({0x90, 64, 100});
  keyboard.send({0x90, 60, 90});
  keyboard.send({0x80, 64, 0});
  for (const Bytes& m : {Bytes{0xE1, 0x2B, 0x3F}, Bytes{0x91, 64, 100}, Bytes{0xE2, 0x00, 0x40},
                         Bytes{0x92, 60, 90}, Bytes{0x81, 64, 0}}) {
    expected.push_back(m);
  }
  ASSERT_TRUE(eventually([&] { return without_probes().size() >= expected.size(); }))
      << what_happened(daw, keyboard, engine);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more cycles: nothing else
  EXPECT_EQ(without_probes(), expected) << what_happened(daw, keyboard, engine);
}

// A DAW that lets go of the port and takes it again under the same name (its
// instrument reloaded, say) may have lost its set-up: it gets it again
// before its next key, whether it came back at once, between two of the port
// worker's looks, or after several. Another reader stays connected meanwhile.
TEST_F(JackMidi, ADawConnectingAgainGetsTheSetUpAgain) {
  const std::string port = "Korvanda:Korvanda";
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(eventually([&] { return engine.status().output == "Korvanda"; }));
  MidiPeer recorder("Recorder", "in", Dir::In);
  ASSERT_TRUE(recorder.connect_from(port));
  // The recorder is new: both get the set-up.
  ASSERT_TRUE(eventually([&] {
    return recorder.received().size() >= 4 && daw.received().size() >= 8;
  })) << what_happened(daw, keyboard, engine);
  ASSERT_TRUE(keyboard_reaches(keyboard, daw));

  struct Case {
    const char* how;
    std::function<bool()> connect_again;
  };
  const Case cases[] = {
      {"at once", [&] { return daw.reconnect_from(port); }},
      {"after several looks",
       [&] {
         if (!daw.disconnect_from(port)) return false;
         // Not a check: the time the DAW stays away.
         std::this_thread::sleep_for(10 * EngineUnderTest::WATCH_INTERVAL);
         return daw.connect_from(port);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::size_t before = daw.received().size();
    ASSERT_TRUE(c.connect_again());
    ASSERT_TRUE(eventually([&] { return daw.received().size() >= before + 4; }))
        << what_happened(daw, keyboard, engine);
    // The new connection is in the graph once the set-up arrived: a key now
    // reaches the DAW after it.
    keyboard.send({0x90, 60, 90});
    keyboard.send({0x80, 60, 0});
    ASSERT_TRUE(eventually([&] { return daw.received().size() >= before + 7; }))
        << what_happened(daw, keyboard, engine);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more cycles: nothing else
    const auto got = daw.received();
    EXPECT_THAT(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
                ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS, CENTRED_BEND, Bytes{0x90, 60, 90},
                            Bytes{0x80, 60, 0}))
        << what_happened(daw, keyboard, engine);
  }
}

// A passage with chords, a pedal tail and notes over it, played on the
// keyboard peer through the real port; what the DAW received, at JACK's
// times, goes to the receiving-synth model: in the per-note modes every note
// stays within a cent of its maqam pitch and none is left sounding.
TEST(JackMidiPassage, NotesThroughTheRealPortStayInTuneInThePerNoteModes) {
  for (const char* mode : {"mpe", "mts"}) {
    SCOPED_TRACE(mode);
    JackServer server;
    server.start();
    MidiPeer daw("DAW", "in", Dir::In);
    MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
    EngineUnderTest engine(daw);
    ASSERT_TRUE(engine.engine->set_output_mode(mode));
    ASSERT_TRUE(engine.engine->set_maqam("rast"));  // E and B quarter-flat
    ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));
    const Bytes wheel_probe = {0xE0, 0x00, 0x40};  // passes on to channel 1 in both modes
    ASSERT_TRUE(keyboard_reaches(keyboard, daw, wheel_probe));

    // A strict receiver: it tunes only a channel that chose its tuning
    // (FluidSynth) and reads a CC 38 after CC 6 as JUCE does.
    ReceivingSynth::Options strict;
    strict.tuning_use = ReceivingSynth::TuningUse::OnceSelected;
    strict.rpn_reading = ReceivingSynth::RpnReading::Juce;
    ReceivingSynth synth(strict);
    const auto step = [&](std::initializer_list<Bytes> messages) {
      for (const Bytes& m : messages) {
        if ((m[0] & 0xF0) == 0x90) {
          const bool flat = m[1] % 12 == 4 || m[1] % 12 == 11;
          synth.expect_next_voice(m[1] * 100.0 - (flat ? 50 : 0));
        }
        keyboard.send(m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a few JACK cycles apart
    };
    step({{0xB0, 64, 127}});
    step({{0x90, 64, 90}, {0x90, 67, 90}, {0x90, 71, 90}});  // E, G, B: a chord
    step({{0x90, 60, 80}});
    step({{0x80, 64, 0}});  // E sounds on under the pedal
    step({{0x90, 62, 80}, {0x90, 76, 80}});
    step({{0x80, 67, 0}, {0x80, 71, 0}, {0x80, 60, 0}});
    step({{0xB0, 64, 0}});
    step({{0x80, 62, 0}, {0x80, 76, 0}});
    ASSERT_TRUE(eventually([&] {
      const auto all = daw.received();
      return std::count(all.begin(), all.end(), Bytes{0xB0, 64, 0}) >= 1 &&
             std::count_if(all.begin(), all.end(),
                           [](const Bytes& m) { return (m[0] & 0xF0) == 0x80; }) >= 6;
    })) << what_happened(daw, keyboard, engine);

    for (const PeerMessage& m : daw.messages()) {
      synth.receive(static_cast<double>(m.usec) / 1000.0, m.bytes);
    }
    const auto check = synth.check_pitches(1.0);
    EXPECT_TRUE(check.passed()) << check.describe() << what_happened(daw, keyboard, engine);
    EXPECT_THAT(synth.sounding(), ::testing::IsEmpty());
  }
}

// What the peer handled from index `from` on, probes left out.
std::vector<PeerMessage> messages_from(const MidiPeer& peer, std::size_t from) {
  const auto all = peer.messages();
  std::vector<PeerMessage> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].bytes != testing::LIVENESS_PROBE && all[i].bytes != testing::KEYBOARD_PROBE) {
      out.push_back(all[i]);
    }
  }
  return out;
}

TEST_F(JackMidi, KeysReachTheDawInTheCycleAndAtTheFrameTheyWerePlayed) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(eventually([&] { return engine.status().output == "Korvanda"; }));
  ASSERT_TRUE(keyboard_reaches(keyboard, daw));
  engine.engine->handle_phone_message(Bytes{0xB0, 0x14, 0x08});  // E (4) quarter-flat

  // A message the keyboard plays at a frame of its cycle, and what the DAW
  // must get for it in that same cycle at that same frame.
  struct Played {
    Bytes key;
    std::uint32_t at;
    std::vector<Bytes> daw;
  };
  // Each burst is played at once, frames ascending (the period is 2048 frames).
  const std::vector<std::vector<Played>> bursts = {
      {{{0x90, 60, 90}, 0, {CENTRED_BEND, {0x90, 60, 90}}}},
      {{{0x90, 64, 80}, 1, {FLAT_BEND, {0x90, 64, 80}}}},
      {{{0x80, 60, 0}, 700, {{0x80, 60, 0}}}},
      {{{0x80, 64, 0}, 2047, {{0x80, 64, 0}}}},
      {{{0x90, 52, 100}, 10, {FLAT_BEND, {0x90, 52, 100}}},
       {{0x90, 55, 100}, 1500, {CENTRED_BEND, {0x90, 55, 100}}}},
      {{{0xF8}, 5, {}}, {{0x80, 52, 0}, 6, {{0x80, 52, 0}}}, {{0x85, 55, 9}, 6, {{0x80, 55, 0}}}},
  };
  for (const auto& burst : bursts) {
    const std::size_t k0 = keyboard.messages().size();
    const std::size_t d0 = daw.messages().size();
    std::size_t expected = 0;
    for (const Played& p : burst) {
      keyboard.send(p.key, p.at);
      expected += p.daw.size();
    }
    ASSERT_TRUE(eventually([&] {
      return messages_from(keyboard, k0).size() == burst.size() &&
             messages_from(daw, d0).size() >= expected;
    })) << what_happened(daw, keyboard, engine);

    const auto sent = messages_from(keyboard, k0);
    const auto got = messages_from(daw, d0);
    ASSERT_EQ(got.size(), expected) << what_happened(daw, keyboard, engine);
    std::size_t next = 0;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      ASSERT_EQ(sent[i].bytes, burst[i].key);
      for (const Bytes& bytes : burst[i].daw) {
        const PeerMessage& m = got[next++];
        EXPECT_EQ(m.bytes, bytes);
        EXPECT_EQ(m.frame, sent[i].frame) << "the DAW got it in another cycle";
        EXPECT_EQ(m.at, sent[i].at) << "the DAW got it at another frame";
      }
    }
  }
}

TEST_F(JackMidi, KeysPlayedWhileThePortIsSetUpComeAfterTheSetUp) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(daw, EngineUnderTest::Setup::Held);
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));

  // The port is open and the DAW connected, but its set-up has not been
  // sent: keys are translated (the window hears them) and not played.
  const Bytes key{0x90, 60, 100};
  ASSERT_TRUE(eventually([&] {
    keyboard.send(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return engine.emitter->payloads_of("note").size() >= 3;
  })) << what_happened(daw, keyboard, engine);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more cycles
  EXPECT_THAT(daw.received(), IsEmpty());

  // Keys keep coming while the set-up goes out.
  engine.release_setup();
  ASSERT_TRUE(eventually([&] {
    keyboard.send(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return engine.status().output == "Korvanda" && daw.received().size() >= 10;
  })) << what_happened(daw, keyboard, engine);

  const auto got = daw.received();
  ASSERT_THAT(std::vector<Bytes>(got.begin(), got.begin() + 4),
              ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS));
  // Then whole keys only: a bend and its note-on.
  for (std::size_t i = 4; i < got.size(); ++i) {
    EXPECT_EQ(got[i], (i % 2 == 0 ? CENTRED_BEND : key)) << "message " << i;
  }
}

TEST_F(JackMidi, APreferredWordPicksAmongTwoKeyboards) {
  MidiPeer box("Box One", "out", Dir::Out);
  MidiPeer roland("Roland A-49", "out", Dir::Device);
  EngineUnderTest engine;
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Roland A-49:out"); }));
  EXPECT_THAT(engine.status().keyboards_available, ElementsAre("Box One:out", "Roland A-49:out"));
}

TEST_F(JackMidi, ADevicePortIsShownAndMatchedByItsAlias) {
  // As JACK's ALSA MIDI driver shows a USB keyboard, beside a box without an alias.
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer device("system", "midi_capture_1", Dir::Device, "alsa_pcm:Keystation-49/midi_capture_1");
  MidiPeer box("Box One", "out", Dir::Out);
  EngineUnderTest engine(daw);
  // "keystation" is a preferred word only the alias carries.
  ASSERT_TRUE(
      eventually([&] { return keyboard_is(engine, "alsa_pcm:Keystation-49/midi_capture_1"); }));
  EXPECT_THAT(engine.status().keyboards_available,
              UnorderedElementsAre("alsa_pcm:Keystation-49/midi_capture_1", "Box One:out"));
  ASSERT_TRUE(keyboard_reaches(device, daw));
  const std::size_t before = daw.received().size();
  device.send({0x90, 50, 70});
  // The bend and its note-on may reach the DAW in two reads.
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= before + 2; }))
      << what_happened(daw, device, engine);
  const auto got = daw.received();
  EXPECT_THAT(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
              ElementsAre(CENTRED_BEND, (Bytes{0x90, 50, 70})));
}

TEST_F(JackMidi, TwoKeyboardsWithoutPreferredWordsAreListedNotConnected) {
  MidiPeer one("Box One", "out", Dir::Device);
  MidiPeer two("Box Two", "out", Dir::Device);
  EngineUnderTest engine;
  ASSERT_TRUE(eventually([&] { return engine.status().keyboards_available.size() == 2; }));
  // A few scans later still nothing is connected, and the list is republished.
  ASSERT_TRUE(eventually([&] { return engine.emitter->payloads_of("status").size() >= 4; }));
  EXPECT_EQ(engine.status().keyboard, std::nullopt);
  EXPECT_THAT(engine.status().keyboards_available, ElementsAre("Box One:out", "Box Two:out"));
  EXPECT_THAT(engine.logs(), IsEmpty());
}

// Another program's port coming and going is no change of the keyboard's: it
// stays connected (a key released meanwhile ends its note), while the list in
// the window follows.
TEST_F(JackMidi, AnotherPortComingAndGoingLeavesTheKeyboardConnected) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer one("Box One", "out", Dir::Device);
  EngineUnderTest engine(daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Box One:out"); }));
  ASSERT_TRUE(keyboard_reaches(one, daw));
  one.send({0x90, 50, 70});

  auto two = std::make_unique<MidiPeer>("Box Two", "out", Dir::Out);
  ASSERT_TRUE(eventually([&] { return engine.status().keyboards_available.size() == 2; }));
  EXPECT_THAT(engine.status().keyboards_available, ElementsAre("Box One:out", "Box Two:out"));
  EXPECT_EQ(engine.status().keyboard, "Box One:out");
  one.send({0x80, 50, 0});
  two.reset();
  ASSERT_TRUE(eventually([&] { return engine.status().keyboards_available.size() == 1; }));
  EXPECT_EQ(engine.status().keyboard, "Box One:out");

  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 7; }))
      << what_happened(daw, one, engine);
  EXPECT_THAT(daw.received(), ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS, CENTRED_BEND,
                                          Bytes{0x90, 50, 70}, Bytes{0x80, 50, 0}));
  EXPECT_THAT(engine.logs(), ElementsAre("\"keyboard connected: Box One:out\""));
}

// A sequencer's or a DAW's output is not a device: listed, never connected
// unasked (it would play into the DAW twice), connected once the user picks it.
TEST_F(JackMidi, AnotherProgramsOutputIsConnectedOnlyWhenTheUserPicksIt) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer sequencer("Sequencer", "Sequencer Out", Dir::Out);
  EngineUnderTest engine(daw);
  ASSERT_TRUE(eventually([&] { return engine.status().output == "Korvanda"; }));
  ASSERT_TRUE(eventually([&] { return engine.status().keyboards_available.size() == 1; }));
  // A few scans later still nothing is connected.
  ASSERT_TRUE(eventually([&] { return engine.emitter->payloads_of("status").size() >= 5; }));
  EXPECT_EQ(engine.status().keyboard, std::nullopt);
  EXPECT_THAT(engine.status().keyboards_available, ElementsAre("Sequencer:Sequencer Out"));
  EXPECT_THAT(engine.logs(), IsEmpty());

  engine.engine->select_keyboard("sequencer");
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Sequencer:Sequencer Out"); }));
  // The status is read from the engine; the log line comes through the
  // publisher's thread, a moment later.
  ASSERT_TRUE(eventually(
      [&] { return engine.log_count("keyboard connected: Sequencer:Sequencer Out") == 1; }));
  EXPECT_THAT(engine.logs(), ElementsAre("\"keyboard connected: Sequencer:Sequencer Out\""));
  EXPECT_TRUE(keyboard_reaches(sequencer, daw));
}

// The keyboard unplugged and plugged in again at once, under the same name:
// the old connection went with the old port. The key held through it ends,
// the keyboard is connected again (said so in the log), and the new port plays.
TEST_F(JackMidi, AKeyboardRepluggedFasterThanAScanIsConnectedAgain) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(keyboard_reaches(keyboard, daw));
  keyboard.send({0x90, 60, 90});
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 6; }))
      << what_happened(daw, keyboard, engine);

  ASSERT_TRUE(keyboard.replug());
  ASSERT_TRUE(eventually([&] {
    return engine.log_count("keyboard connected: Yamaha P-125:midi_out") == 2;
  })) << ::testing::PrintToString(engine.logs());
  EXPECT_EQ(engine.status().keyboard, "Yamaha P-125:midi_out");
  EXPECT_THAT(engine.logs(), ElementsAre("\"keyboard connected: Yamaha P-125:midi_out\"",
                                         "\"MIDI ports changed - reconnecting the keyboard...\"",
                                         "\"keyboard connected: Yamaha P-125:midi_out\""));
  ASSERT_TRUE(keyboard_reaches(keyboard, daw));
  keyboard.send({0x90, 62, 80});
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 9; }))
      << what_happened(daw, keyboard, engine);
  EXPECT_THAT(daw.received(),
              ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS, CENTRED_BEND, Bytes{0x90, 60, 90},
                          Bytes{0x80, 60, 0}, CENTRED_BEND, Bytes{0x90, 62, 80}));
}

// Unplugged with keys down and the pedal holding another: the DAW gets their
// note-offs, on the member channels they sound on, and the pedal's release.
TEST_F(JackMidi, AKeyboardUnpluggedWithKeysDownLeavesNoNoteSounding) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(daw);
  ASSERT_TRUE(engine.engine->set_output_mode("mpe"));
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));
  const Bytes wheel_probe = {0xE0, 0x00, 0x40};
  ASSERT_TRUE(keyboard_reaches(keyboard, daw, wheel_probe));
  const auto played = [&] {
    // From the first key's bend on; the set-ups and probes before it left out.
    std::vector<Bytes> got = daw.received();
    got.erase(got.begin(), std::find(got.begin(), got.end(), Bytes{0xE1, 0x00, 0x40}));
    got.erase(std::remove(got.begin(), got.end(), wheel_probe), got.end());
    return got;
  };
  keyboard.send({0x90, 60, 90});
  keyboard.send({0x90, 64, 90});
  keyboard.send({0xB0, 64, 127});
  keyboard.send({0x80, 64, 0});  // the pedal holds it
  ASSERT_TRUE(eventually([&] { return played().size() >= 6; }))
      << what_happened(daw, keyboard, engine);

  keyboard.unplug();
  ASSERT_TRUE(eventually([&] { return played().size() >= 8; }))
      << what_happened(daw, keyboard, engine);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more cycles: nothing else
  EXPECT_THAT(played(),
              ElementsAre(Bytes{0xE1, 0x00, 0x40}, Bytes{0x91, 60, 90}, Bytes{0xE2, 0x00, 0x40},
                          Bytes{0x92, 64, 90}, Bytes{0xB0, 64, 127}, Bytes{0x82, 64, 0},
                          Bytes{0x81, 60, 0}, Bytes{0xB0, 64, 0}))
      << what_happened(daw, keyboard, engine);
  ASSERT_TRUE(eventually([&] { return engine.status().keyboards_available.empty(); }));
  EXPECT_EQ(engine.status().keyboard, std::nullopt);
}

// At the program's end what the keyboard holds ends before the port goes:
// the note-off has left when the call returns, and nothing played later follows.
TEST_F(JackMidi, TheEndLetsTheHeldKeysGoBeforeThePortCloses) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  auto engine = std::make_unique<EngineUnderTest>(daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(*engine, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(keyboard_reaches(keyboard, daw));
  keyboard.send({0x90, 60, 90});
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 6; }))
      << what_happened(daw, keyboard, *engine);

  engine->engine->let_go_before_end(Engine::KeysAfter::Dropped, std::chrono::seconds(2));
  keyboard.send({0x90, 62, 90});
  engine.reset();                                               // the port closes with the client
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few cycles: nothing else
  EXPECT_THAT(daw.received(), ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS, CENTRED_BEND,
                                          Bytes{0x90, 60, 90}, Bytes{0x80, 60, 0}));
}

TEST_F(JackMidi, ASecondCopyFindsThePortNameTaken) {
  EngineUnderTest first;
  ASSERT_TRUE(eventually([&] { return first.status().output == "Korvanda"; }));
  EngineUnderTest second;
  ASSERT_TRUE(eventually([&] { return second.status().output_error.has_value(); }));
  EXPECT_EQ(second.status().output_error,
            "a JACK client named 'Korvanda' exists already (is another copy running?) - "
            "retrying...");
  EXPECT_EQ(second.status().output, std::nullopt);
}

TEST(JackMidiLateServer, TheOutputComesUpWhenTheServerStartsLater) {
  JackServer server;  // named, not started yet
  EngineUnderTest engine;
  ASSERT_TRUE(eventually([&] { return engine.status().output_error.has_value(); }));
  EXPECT_EQ(engine.status().output_error,
            "no MIDI system running (no ALSA sequencer, no JACK server) - retrying...");
  std::this_thread::sleep_for(4 * EngineUnderTest::INTERVAL);  // several more failed attempts

  server.start();
  ASSERT_TRUE(eventually([&] { return engine.log_count("virtual port up - output ready") == 1; }));
  EXPECT_EQ(engine.status().output, "Korvanda");
  EXPECT_EQ(engine.status().output_error, std::nullopt) << ::testing::PrintToString(engine.logs());
  EXPECT_THAT(engine.logs(), ElementsAre("\"virtual port error: no MIDI system running (no ALSA "
                                         "sequencer, no JACK server) - retrying...\"",
                                         "\"virtual port up - output ready\""));
}

TEST_F(JackMidi, AServerKilledWhileKeysArePlayedHangsNothing) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  auto engine = std::make_unique<EngineUnderTest>(daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(*engine, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(eventually([&] { return engine->status().output == "Korvanda"; }));

  // Messages keep coming on a thread of their own, through translation and
  // the virtual port into its handle, through the server's death and long after:
  // far more than any buffer holds. Key pressure and releases reach the DAW
  // but not the window, whose bounded queue would let a flood of notes push
  // out the log lines looked for below.
  std::atomic<bool> played_all{false};
  std::thread player([&, deliver = keyboard_delivery(engine->engine, engine->virtual_port)] {
    for (int i = 0; i < 200000; ++i) {
      const std::uint8_t key = static_cast<std::uint8_t>(40 + i % 40);
      deliver(Bytes{0xA0, key, 100});
      deliver(Bytes{0x80, key, 0});
      if (i == 1000) server.kill();
    }
    played_all = true;
  });
  const bool finished = eventually([&] { return played_all.load(); }, std::chrono::seconds(60));
  if (!finished) {
    player.detach();
    FAIL() << "sending to the dead server hangs";
  }
  player.join();

  const std::string lost = "virtual port lost: JACK server stopped - output to the DAW lost";
  ASSERT_TRUE(eventually([&] { return engine->log_count(lost) == 1; }))
      << ::testing::PrintToString(engine->logs());
  EXPECT_EQ(engine->status().output, std::nullopt);
  // The keyboard worker notices its inputs are gone and lets go of the dead one.
  ASSERT_TRUE(eventually([&] {
    return engine->log_count("MIDI ports changed - reconnecting the keyboard...") == 1;
  })) << ::testing::PrintToString(engine->logs());
  EXPECT_EQ(engine->status().keyboard, std::nullopt);
  // Both workers stop and every port closes although the server is gone; a
  // hang here is the test running into its time limit.
  engine.reset();
}

TEST_F(JackMidi, AServerStartedAgainGetsANewPortWithItsSetUpFirst) {
  auto daw = std::make_unique<MidiPeer>("DAW", "in", Dir::In);
  auto keyboard = std::make_unique<MidiPeer>("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(*daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(engine, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(eventually([&] { return engine.status().output == "Korvanda"; }));

  // The next port waits for the DAW of the server started again.
  engine.connect_next_port_to(nullptr);
  server.kill();
  const std::string lost = "virtual port lost: JACK server stopped - output to the DAW lost";
  ASSERT_TRUE(eventually([&] { return engine.log_count(lost) == 1; }))
      << ::testing::PrintToString(engine.logs());
  // The engine keeps trying, and says so.
  const std::string retrying =
      "no MIDI system running (no ALSA sequencer, no JACK server) - retrying...";
  ASSERT_TRUE(eventually([&] { return engine.status().output_error == retrying; }))
      << ::testing::PrintToString(engine.logs());
  EXPECT_EQ(engine.status().output, std::nullopt);
  keyboard.reset();  // clients of the dead server
  daw.reset();

  server.start();
  MidiPeer new_daw("DAW", "in", Dir::In);
  engine.connect_next_port_to(&new_daw);
  MidiPeer new_keyboard("Yamaha P-125", "midi_out", Dir::Device);
  ASSERT_TRUE(eventually([&] { return engine.log_count("virtual port up - output ready") == 1; }))
      << ::testing::PrintToString(engine.logs());
  EXPECT_EQ(engine.status().output, "Korvanda");
  EXPECT_EQ(engine.status().output_error, std::nullopt);
  // The keyboard of the same name on the new server is connected by the scan.
  ASSERT_TRUE(eventually([&] {
    return engine.log_count("keyboard connected: Yamaha P-125:midi_out") == 2;
  })) << ::testing::PrintToString(engine.logs());
  EXPECT_EQ(engine.log_count("MIDI ports changed - reconnecting the keyboard..."), 1);
  EXPECT_EQ(engine.log_count("virtual port error: " + retrying), 1);
  EXPECT_EQ(engine.log_count(lost), 1);

  ASSERT_TRUE(keyboard_reaches(new_keyboard, new_daw));
  new_keyboard.send({0x90, 60, 90});
  ASSERT_TRUE(eventually([&] { return new_daw.received().size() >= 6; }))
      << what_happened(new_daw, new_keyboard, engine);
  EXPECT_THAT(new_daw.received(),
              ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS, CENTRED_BEND, Bytes{0x90, 60, 90}));
}

// A command as the page server runs it, on a thread of its own here: its
// reply, or nothing when it has not come within the limit (the thread is
// then left to finish once the test lets the server go on).
std::optional<CommandReply> command_reply(std::shared_ptr<const EngineRegistry> registry,
                                          const std::string& name, const nlohmann::json& args) {
  auto reply = std::make_shared<std::promise<CommandReply>>();
  std::future<CommandReply> answered = reply->get_future();
  std::thread([registry, name, args, reply] {
    reply->set_value(run_command(*registry, name, args));
  }).detach();
  if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return answered.get();
}

TEST_F(JackMidi, AStoppedServerHoldsUpNeitherACommandNorTheStop) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  auto engine = std::make_unique<EngineUnderTest>(daw);
  ASSERT_TRUE(eventually([&] { return keyboard_is(*engine, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(eventually([&] { return engine->status().output == "Korvanda"; }));
  const auto registry = std::make_shared<EngineRegistry>();
  registry->register_engine(engine->engine);

  // A hung server: every libjack call that needs its answer waits.
  server.pause();
  const std::size_t statuses = engine->emitter->payloads_of("status").size();
  const auto chosen = command_reply(registry, "select_keyboard", {{"name", "Roland"}});
  ASSERT_TRUE(chosen.has_value()) << "select_keyboard waits on the stopped server";
  EXPECT_TRUE(chosen->ok);
  // The status it publishes reaches the window.
  ASSERT_TRUE(eventually([&] {
    const auto all = engine->emitter->payloads_of("status");
    return all.size() > statuses &&
           nlohmann::json::parse(all.back())["keyboard"] == nlohmann::json(nullptr);
  }));
  // The keyboard worker, woken by the choice, lets the keyboard go through
  // the server and waits there; commands are still answered.
  std::this_thread::sleep_for(5 * EngineUnderTest::INTERVAL);
  const auto status = command_reply(registry, "get_status", nlohmann::json::object());
  ASSERT_TRUE(status.has_value()) << "get_status waits on the stopped server";
  EXPECT_EQ(status->result["keyboard"], nullptr);
  const auto nudged = command_reply(registry, "nudge_transpose", {{"delta", 1}});
  ASSERT_TRUE(nudged.has_value()) << "nudge_transpose waits on the stopped server";
  ASSERT_TRUE(eventually([&] { return engine->status().transpose == 1; }));

  // Stopping ends although the keyboard worker still waits on the server.
  std::atomic<bool> stopped{false};
  bool all_ended = true;
  std::thread stopper([&] {
    all_ended = engine->stop();
    stopped = true;
  });
  if (!eventually([&] { return stopped.load(); }, std::chrono::seconds(20))) {
    server.resume();
    stopper.join();
    FAIL() << "stopping the MIDI workers waits on the stopped server";
  }
  stopper.join();
  EXPECT_FALSE(all_ended) << "the keyboard worker was not waiting on the server";

  // Once the server is gone, the call returns and the let-go worker ends by itself.
  server.kill();
  EXPECT_TRUE(eventually([&] { return engine->workers_ended(); }));
  // The port is closed once libjack has let go of its client.
  EXPECT_TRUE(eventually([&] { return engine->status().output == std::nullopt; }));
  engine.reset();
}

}  // namespace
}  // namespace kvd
