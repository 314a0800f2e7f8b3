#pragma once

#include <string>
#include <string_view>

#include <rtmidi/RtMidi.h>

namespace kvd {

// The ALSA sequencer's device: it exists exactly when the sequencer is loaded.
inline constexpr const char* SEQUENCER_DEVICE = "/dev/snd/seq";

// Failure text while neither MIDI system can be reached.
inline constexpr std::string_view NO_MIDI_SYSTEM =
    "no MIDI system running (no ALSA sequencer, no JACK server)";

// What to tell the user when no JACK server answers, given why /dev/snd/seq
// did not open (its errno): NO_MIDI_SYSTEM when there is no sequencer at all;
// when the device is there but this user may not open it, that, and what to
// do about it.
std::string no_midi_system_text(int sequencer_error);

// The same for the sequencer device as it is now.
std::string no_midi_system_text();

// Keeps libjack from printing its errors and notices; safe to call often.
void silence_jack();

// An RtMidi error callback that records the first error's text into the
// std::string its user data points to, so that RtMidi neither prints nor throws.
void record_rtmidi_error(RtMidiError::Type type, const std::string& text, void* first_error);

// The MIDI system to use now: the ALSA sequencer when /dev/snd/seq opens,
// otherwise JACK (whose calls then fail while no server runs).
RtMidi::Api midi_api();

}  // namespace kvd
