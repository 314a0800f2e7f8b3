#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "bridge_under_test.hpp"
#include "engine/phone_control.hpp"
#include "engine/translation.hpp"

namespace kvd {
namespace {

using testing::BridgeUnderTest;
using testing::Bytes;
using testing::DawConnectingDriver;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using testing::JackServer;
using testing::MidiPeer;
using Dir = MidiPeer::Direction;

const Bytes RPN_MSB{0xB0, 0x65, 0x00}, RPN_LSB{0xB0, 0x64, 0x00}, RANGE{0xB0, 0x06, 0x02},
    CENTS{0xB0, 0x26, 0x00};
const Bytes FLAT_BEND{0xE0, 0x00, 0x30}, CENTRED_BEND{0xE0, 0x00, 0x40};

class JackMidi : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  JackServer server;
};

bool keyboard_is(const BridgeUnderTest& b, const std::string& name) {
  return b.status().keyboard == name;
}

TEST_F(JackMidi, KeysArriveTranslatedAtTheDaw) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Out);
  BridgeUnderTest bridge(std::make_shared<DawConnectingDriver>(daw));
  ASSERT_TRUE(eventually([&] { return keyboard_is(bridge, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(eventually([&] { return bridge.status().output == "Korvanda"; }));
  // The bridge's own port is an output too, but never a keyboard.
  EXPECT_THAT(bridge.status().keyboards_available, ElementsAre("Yamaha P-125:midi_out"));
  EXPECT_THAT(bridge.logs(), ElementsAre("\"keyboard connected: Yamaha P-125:midi_out\""));

  handle_phone_message(*bridge.bridge, Bytes{0xB0, 0x14, 0x08});  // E (4) quarter-flat
  keyboard.send({0x95, 64, 100});                                 // E on channel 6
  keyboard.send({0xF8});
  keyboard.send({0xF1, 0x10});
  keyboard.send({0x93, 60, 90});
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 8; }));

  // Transpose +12, then release both keys: each note-off matches its note-on.
  for (const Bytes& m : {Bytes{0xB0, 0x65, 0x00}, Bytes{0xB0, 0x64, 0x02}, Bytes{0xB0, 0x06, 76}}) {
    handle_phone_message(*bridge.bridge, m);
  }
  keyboard.send({0x83, 60, 40});
  keyboard.send({0x95, 64, 0});
  keyboard.send({0x92, 62, 0});  // never pressed: the current transpose applies
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 11; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more cycles: nothing else

  EXPECT_THAT(
      daw.received(),
      ElementsAre(RPN_MSB, RPN_LSB, RANGE, CENTS, FLAT_BEND, Bytes{0x90, 64, 100}, CENTRED_BEND,
                  Bytes{0x90, 60, 90}, Bytes{0x80, 60, 0}, Bytes{0x80, 64, 0}, Bytes{0x80, 74, 0}));
}

TEST_F(JackMidi, APreferredWordPicksAmongTwoKeyboards) {
  MidiPeer box("Box One", "out", Dir::Out);
  MidiPeer roland("Roland A-49", "out", Dir::Out);
  BridgeUnderTest bridge;
  ASSERT_TRUE(eventually([&] { return keyboard_is(bridge, "Roland A-49:out"); }));
  EXPECT_THAT(bridge.status().keyboards_available, ElementsAre("Box One:out", "Roland A-49:out"));
}

TEST_F(JackMidi, TwoKeyboardsWithoutPreferredWordsAreListedNotConnected) {
  MidiPeer one("Box One", "out", Dir::Out);
  MidiPeer two("Box Two", "out", Dir::Out);
  BridgeUnderTest bridge;
  ASSERT_TRUE(eventually([&] { return bridge.status().keyboards_available.size() == 2; }));
  // A few scans later still nothing is connected, and the list is republished.
  ASSERT_TRUE(eventually([&] { return bridge.emitter->payloads_of("status").size() >= 4; }));
  EXPECT_EQ(bridge.status().keyboard, std::nullopt);
  EXPECT_THAT(bridge.status().keyboards_available, ElementsAre("Box One:out", "Box Two:out"));
  EXPECT_THAT(bridge.logs(), IsEmpty());
}

TEST_F(JackMidi, APortComingAndGoingReconnectsTheKeyboard) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer one("Box One", "out", Dir::Out);
  BridgeUnderTest bridge(std::make_shared<DawConnectingDriver>(daw));
  ASSERT_TRUE(eventually([&] { return keyboard_is(bridge, "Box One:out"); }));

  auto two = std::make_unique<MidiPeer>("Box Two", "out", Dir::Out);
  ASSERT_TRUE(eventually([&] { return bridge.status().keyboards_available.size() == 2; }));
  EXPECT_EQ(bridge.status().keyboard, std::nullopt);
  EXPECT_EQ(bridge.log_count("MIDI ports changed - reconnecting the keyboard..."), 1);

  two.reset();
  ASSERT_TRUE(eventually([&] { return keyboard_is(bridge, "Box One:out"); }));
  EXPECT_THAT(bridge.logs(), ElementsAre("\"keyboard connected: Box One:out\"",
                                         "\"MIDI ports changed - reconnecting the keyboard...\"",
                                         "\"keyboard connected: Box One:out\""));
  // The new connection plays.
  one.send({0x90, 50, 70});
  ASSERT_TRUE(eventually([&] { return daw.received().size() >= 6; }));
  EXPECT_EQ(daw.received()[5], (Bytes{0x90, 50, 70}));
}

TEST(JackMidiLateServer, TheOutputComesUpWhenTheServerStartsLater) {
  JackServer server;  // named, not started yet
  BridgeUnderTest bridge;
  ASSERT_TRUE(eventually([&] { return bridge.status().output_error.has_value(); }));
  EXPECT_EQ(bridge.status().output_error,
            "no MIDI system running (no ALSA sequencer, no JACK server) - retrying...");
  std::this_thread::sleep_for(4 * BridgeUnderTest::INTERVAL);  // several more failed attempts

  server.start();
  ASSERT_TRUE(eventually([&] { return bridge.status().output == "Korvanda"; }));
  EXPECT_EQ(bridge.status().output_error, std::nullopt);
  EXPECT_THAT(bridge.logs(), ElementsAre("\"virtual port error: no MIDI system running (no ALSA "
                                         "sequencer, no JACK server) - retrying...\"",
                                         "\"virtual port up - output ready\""));
}

TEST_F(JackMidi, AServerKilledWhileKeysArePlayedHangsNothing) {
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Out);
  auto bridge = std::make_unique<BridgeUnderTest>(std::make_shared<DawConnectingDriver>(daw));
  ASSERT_TRUE(eventually([&] { return keyboard_is(*bridge, "Yamaha P-125:midi_out"); }));
  ASSERT_TRUE(eventually([&] { return bridge->status().output == "Korvanda"; }));

  // Keys keep coming into translation on a thread of their own, through the
  // server's death and long after: far more than any buffer holds.
  std::atomic<bool> played_all{false};
  std::thread player([&, b = bridge->bridge] {
    for (int i = 0; i < 200000; ++i) {
      const std::uint8_t key = static_cast<std::uint8_t>(40 + i % 40);
      handle_keyboard_message(*b, Bytes{0x90, key, 100});
      handle_keyboard_message(*b, Bytes{0x80, key, 0});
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
  ASSERT_TRUE(eventually([&] { return bridge->log_count(lost) == 1; }));
  EXPECT_EQ(bridge->status().output, std::nullopt);
  // The keyboard worker notices its inputs are gone and lets go of the dead one.
  ASSERT_TRUE(eventually(
      [&] { return bridge->log_count("MIDI ports changed - reconnecting the keyboard...") == 1; }));
  EXPECT_EQ(bridge->status().keyboard, std::nullopt);
  // Both workers stop and every port closes although the server is gone; a
  // hang here is the test running into its time limit.
  bridge.reset();
}

}  // namespace
}  // namespace kvd
