#include "midi/linux/midi_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kvd {
namespace {

// Neither MIDI system answered; what the user reads depends on why the ALSA
// sequencer did not open.
TEST(NoMidiSystemText, SaysWhetherTheSequencerIsMissingOrNotPermitted) {
  const struct {
    int sequencer_error;
    std::string text;
  } cases[] = {
      {ENOENT, "no MIDI system running (no ALSA sequencer, no JACK server)"},
      {ENODEV, "no MIDI system running (no ALSA sequencer, no JACK server)"},
      {EACCES,
       "the ALSA sequencer is not permitted for this user (/dev/snd/seq: Permission denied (os "
       "error 13)) and no JACK server runs - add the user to the 'audio' group and log in again"},
      {EPERM,
       "the ALSA sequencer is not permitted for this user (/dev/snd/seq: Operation not permitted "
       "(os error 1)) and no JACK server runs - add the user to the 'audio' group and log in "
       "again"},
      {EBUSY,
       "the ALSA sequencer cannot be opened (/dev/snd/seq: Device or resource busy (os error 16)) "
       "and no JACK server runs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_midi_system_text(c.sequencer_error), c.text) << c.sequencer_error;
  }
}

}  // namespace
}  // namespace kvd
