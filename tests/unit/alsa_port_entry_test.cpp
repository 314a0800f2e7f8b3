#include <gtest/gtest.h>

#include "midi/rtmidi/alsa_inputs.hpp"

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
    EXPECT_EQ(linux_midi::alsa_port_entry(c.rtmidi), c.entry) << c.rtmidi;
  }
}

}  // namespace
}  // namespace kvd
