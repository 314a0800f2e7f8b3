#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "midi/linux/alsa_inputs.hpp"
#include "midi/linux/alsa_port_rules.hpp"

namespace kvd {
namespace {

// RtMidi names an ALSA port "client name:port name client:port"; the address
// at the end is the id, the rest the name the user sees (spaces and all).
TEST(AlsaPortEntry, SplitsTheAddressOffTheName) {
  struct Case {
    const char* rtmidi;
    PortEntry entry;
  } cases[] = {
      {"Midi Through:Midi Through Port-0 14:0", {"Midi Through:Midi Through Port-0", "14:0"}},
      {"Yamaha P-125:Yamaha P-125 MIDI 1 20:0", {"Yamaha P-125:Yamaha P-125 MIDI 1", "20:0"}},
      {"odd", {"odd", "odd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alsa_port_entry(c.rtmidi), c.entry) << c.rtmidi;
  }
}

constexpr unsigned READABLE = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned DEVICE = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE;
constexpr int OUR_PID = 4000;
const AlsaSelf SELF{130, OUR_PID};

// A USB keyboard's port as the kernel's driver makes it.
AlsaPortFacts usb_keyboard() {
  return {20,
          0,
          "Yamaha P-125",
          "Yamaha P-125 MIDI 1",
          true,
          -1,
          READABLE | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
          DEVICE};
}

TEST(AlsaKeyboardEntry, WhichPortsAreKeyboardsAndWhichArePickedUnasked) {
  struct Case {
    const char* what;
    AlsaPortFacts port;
    std::optional<PortEntry> entry;
  };
  auto with = [](auto change) {
    AlsaPortFacts p = usb_keyboard();
    change(p);
    return p;
  };
  const Case cases[] = {
      {"a device's port: listed and picked", usb_keyboard(),
       PortEntry{"Yamaha P-125:Yamaha P-125 MIDI 1", "20:0", AutoPick::Allowed}},
      {"another program's port: listed, chosen only by the user", with([](AlsaPortFacts& p) {
         p.client = 128;
         p.client_name = "Sequencer";
         p.port_name = "out";
         p.kernel_client = false;
         p.client_pid = 77;
         p.type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
       }),
       PortEntry{"Sequencer:out", "128:0", AutoPick::UserOnly}},
      {"Midi Through by its client number", with([](AlsaPortFacts& p) { p.client = 14; }),
       std::nullopt},
      {"Midi Through by name at another number", with([](AlsaPortFacts& p) {
         p.client = 15;
         p.client_name = "Midi Through";
       }),
       std::nullopt},
      {"the system client (timer, announcements)",
       with([](AlsaPortFacts& p) { p.client = SND_SEQ_CLIENT_SYSTEM; }), std::nullopt},
      {"our listing client", with([](AlsaPortFacts& p) { p.client = SELF.client; }), std::nullopt},
      {"another client of this process (the virtual port)", with([](AlsaPortFacts& p) {
         p.client = 131;
         p.kernel_client = false;
         p.client_pid = OUR_PID;
       }),
       std::nullopt},
      {"readable but not subscribable",
       with([](AlsaPortFacts& p) { p.capability = SND_SEQ_PORT_CAP_READ; }), std::nullopt},
      {"write-only (a synth's input)", with([](AlsaPortFacts& p) {
         p.capability = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
       }),
       std::nullopt},
      {"not to be exported",
       with([](AlsaPortFacts& p) { p.capability |= SND_SEQ_PORT_CAP_NO_EXPORT; }), std::nullopt},
      {"no MIDI port at all", with([](AlsaPortFacts& p) { p.type = 0; }), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alsa_keyboard_entry(c.port, SELF), c.entry) << c.what;
  }
}

}  // namespace
}  // namespace kvd
