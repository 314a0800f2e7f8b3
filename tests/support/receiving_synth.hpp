#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvd::testing {

// How a voice ended.
enum class VoiceEnding : std::uint8_t {
  Sounding,     // it has not ended (as released_by: not released)
  NoteOff,      // its note-off, then or when the pedal keeping it lifted
  AllNotesOff,  // released by All Notes Off (or a mode change), then or at the pedal's lift
  AllSoundOff,  // All Sound Off on its channel
  Restrike,     // a new note-on for its channel and key
};

// [from_ms, to_ms) at cents.
struct PitchSpan {
  double from_ms = 0;
  double to_ms = 0;
  double cents = 0;
  friend bool operator==(const PitchSpan&, const PitchSpan&) = default;
};

// One voice over its life. Voices are numbered from 0 in the order they
// started.
struct SynthVoice {
  int number = 0;
  int channel = 0;  // 1..16
  int key = 0;
  int velocity = 0;
  double started_ms = 0;
  std::optional<double> released_ms;                // its note-off (or All Notes Off)
  VoiceEnding released_by = VoiceEnding::Sounding;  // NoteOff or AllNotesOff once released
  std::optional<double> ended_ms;
  VoiceEnding ending = VoiceEnding::Sounding;
  std::vector<PitchSpan> pitch;  // from started_ms to ended_ms, or to now

  bool sounding() const { return !ended_ms.has_value(); }
  bool held() const { return !released_ms.has_value(); }  // its key is still down
  // The pitch at a moment from its start through its end (or now): that of
  // the last span starting at or before it; nothing at other moments.
  std::optional<double> cents_at(double time_ms) const;
  double cents_now() const { return pitch.back().cents; }  // the last, once ended
};

// One voice measured against what the test expected of it.
struct VoiceCheck {
  int voice = 0;
  int channel = 0;
  int key = 0;
  bool expected = false;           // the test registered a pitch for it
  double sounding_ms = 0;          // its whole life, to its end or to now
  double off_ms = 0;               // the time spent more than the tolerance away
  double max_deviation_cents = 0;  // the largest distance, instants included
  // off_ms / sounding_ms; 0 for a voice that lasted no time.
  double off_fraction() const;
};

struct PitchCheck {
  double tolerance_cents = 0;
  std::vector<VoiceCheck> voices;  // by voice number
  int unclaimed_expectations = 0;  // expected voices that never started
  // Every voice expected and within the tolerance all its life, every
  // expectation taken by a voice.
  bool passed() const;
  // One line per voice that fails, and the unclaimed count: for a test's
  // failure message.
  std::string describe() const;
};

// A synthesizer at the far end of the virtual port, as the tests need one: it
// reads the messages that arrive there, one whole message at a time, and can
// say at any moment which notes sound and at what pitch, and how each note's
// pitch went over its life. Pitches are in cents above MIDI note 0, so note
// 64 in equal temperament is 6400.
//
// What it hears, as a receiver following the MIDI standards:
// - Notes: a note-on (velocity above 0) starts a voice on its channel and
//   key; a note-on for a channel and key that already sound (held or kept by
//   the pedal) ends that voice first. A note-off, or a note-on of velocity 0,
//   releases the voice: it ends at once, or when the sustain pedal that keeps
//   it lifts.
// - Per channel: the pitch bend (14 bits, 8192 centred, bend cents =
//   (value - 8192) / 8192 * range); the bend range, registered parameter 0
//   (CC 101 0, CC 100 0, then CC 6 semitones, which also zeroes the cents,
//   and CC 38 cents), 2 semitones until set; the sustain pedal (CC 64, down
//   from 64). The parameter selection stays latched, starts as the null
//   parameter (127/127), is deselected by 127/127 and by choosing a
//   non-registered parameter (CC 99/98). Registered parameter 3 chooses the
//   channel's tuning program (0 until set) and parameter 4 its tuning bank
//   (0 until set). Other parameters are ignored. Options::rpn_reading and
//   Options::tuning_use give the readings of receivers that differ here.
// - Channel mode messages: All Sound Off (CC 120) ends the channel's voices;
//   All Notes Off (CC 123, and the mode changes CC 124-127) releases them as
//   note-offs would, so the pedal still keeps them; Reset All Controllers
//   (CC 121) centres the bend, lifts the pedal and deselects the parameter.
// - MPE: registered parameter 6 on channel 1 (CC 6 = n) makes a lower zone,
//   manager channel 1 with members 2..n+1 (n up to 15); it sets the members'
//   bend range to 48 semitones and the manager's to 2 (a later parameter 0 on
//   a channel overrides); n = 0 ends the zone, the ranges stay as they are.
//   In the zone a member's voice sounds at its key's pitch + the member's
//   bend + the manager's bend, and stays on while either the member's or the
//   manager's pedal is down. Only the manager's bend and pedal reach the
//   members. An upper zone (parameter 6 on channel 16) is not modelled.
// - MIDI Tuning Standard, the real-time single-note tuning change
//   F0 7F <device> 08 02 <program> <count> {<key> <semitone> <msb> <lsb>}
//   x count F7: the key of that tuning program sounds at semitone +
//   (msb * 128 + lsb) / 16384 semitones; 7F 7F 7F leaves the key as it is.
//   Every program starts in equal temperament (key n = n semitones). The
//   change reaches notes already sounding, as the standard prefers for
//   real-time changes. Device 7F (all devices) is always heard; another
//   device number only when it is this synth's (Options::device_id).
// - Anything else (other system exclusive, system common and real-time,
//   program change, pressure, other controllers) is ignored. A message that
//   breaks the rules (no status byte first, the wrong length, a status byte
//   among its data, system exclusive without its F7 or a tuning change whose
//   length does not match its count) is ignored too, and counted: see
//   malformed().
//
// Channels are 1..16 everywhere in this interface. Times are milliseconds
// from 0 as the test gives them; they must not go back.
//
// Every voice keeps its pitch history: spans [from, to) of one pitch, one
// after another from its start to its end (or to now). A pitch that lasted no
// time (two messages at one instant, the second moving the voice) stays in
// the history as a span of zero length: no time off pitch, but still heard.
//
// A passage test tells the synth what it should hear and then asks:
//
//   ReceivingSynth synth;
//   synth.expect_next_voice(6350);        // the next note to start: E half-flat
//   synth.receive_all(0, port_messages);  // what the engine sent at time 0
//   ...
//   synth.advance(500);
//   const PitchCheck check = synth.check_pitches(1.0);
//   EXPECT_TRUE(check.passed()) << check.describe();
//   EXPECT_THAT(synth.sounding(), IsEmpty());  // nothing stuck
class ReceivingSynth {
 public:
  // Which channels a tuning program's table reaches.
  enum class TuningUse : std::uint8_t {
    Always,        // every channel plays program 0 until registered parameter 3 chooses another
    OnceSelected,  // only a channel that chose its program with parameter 3 (FluidSynth)
  };
  // How data entry of a registered parameter is read.
  enum class RpnReading : std::uint8_t {
    Standard,  // CC 6 the coarse value, CC 38 the fine one (cents of the bend range)
    // As JUCE's RPN detector and MPE zone layout read it: CC 6 gives the
    // value, and a CC 38 after it gives the parameter again as the 14-bit
    // value CC 6 * 128 + CC 38, which for the bend range (parameter 0) is
    // taken as whole semitones and for the MPE configuration (6) is used
    // only below 16.
    Juce,
  };
  struct Options {
    // The device number a tuning change may name besides 7F (all devices).
    std::optional<std::uint8_t> device_id;
    TuningUse tuning_use = TuningUse::Always;
    RpnReading rpn_reading = RpnReading::Standard;
  };

  ReceivingSynth();
  explicit ReceivingSynth(Options options);

  // Receives one whole message (status byte first; system exclusive from F0
  // through F7) at a time no earlier than the last.
  void receive(double time_ms, std::span<const std::uint8_t> message);
  void receive(double time_ms, std::initializer_list<std::uint8_t> message) {
    receive(time_ms, std::span<const std::uint8_t>(message.begin(), message.size()));
  }
  // Several messages at one time, in their order.
  void receive_all(double time_ms, const std::vector<std::vector<std::uint8_t>>& messages);
  // Lets time pass with nothing arriving.
  void advance(double time_ms);
  double now() const { return now_ms_; }

  // The voices sounding now.
  std::vector<SynthVoice> sounding() const;
  // The pitch now of the voice on that channel and key, when one sounds.
  std::optional<double> cents_of(int channel, int key) const;
  // Every voice so far, by number.
  const std::vector<SynthVoice>& voices() const { return voices_; }
  const SynthVoice& voice(int number) const { return voices_.at(static_cast<std::size_t>(number)); }
  int malformed() const { return malformed_; }

  // What the test expects. The next voice to start (one not started yet) is
  // expected at cents from its start; returns the number it will have.
  // Several calls queue up for the voices that start next, in order.
  int expect_next_voice(double cents);
  // From time_ms on, the voice of that number (started or queued) is expected
  // at cents.
  void expect_voice_from(int voice, double time_ms, double cents);
  // From now on, every sounding voice with an expectation is expected
  // delta_cents away from where it was expected until now (the pitch wheel).
  void expect_sounding_shift(double delta_cents);

  // Every voice so far against its expectation, up to now: a voice is off
  // while it sounds more than tolerance_cents away from what was expected.
  PitchCheck check_pitches(double tolerance_cents = 1.0) const;

 private:
  struct Channel {
    int bend = 8192;
    int bend_range_cents = 200;
    int parameter_msb = 127;  // the selected registered parameter, 127/127 none
    int parameter_lsb = 127;
    bool sustain = false;
    int tuning_program = 0;
    int tuning_bank = 0;
    bool tuning_selected = false;  // parameter 3 has chosen a program
    int entered_msb = -1;          // CC 6 for the selected parameter, -1 none since its selection
  };
  struct Expected {
    double from_ms = 0;
    double cents = 0;
  };
  using TuningTable = std::vector<double>;  // 128 keys, cents

  void channel_message(std::span<const std::uint8_t> message);
  void control_change(int channel, int controller, int value);
  void data_entry(int channel, bool msb, int value);
  // A registered parameter read as JUCE reads a CC 38 that follows CC 6.
  void juce_fourteen_bit(int channel, int value);
  void system_exclusive(std::span<const std::uint8_t> message);
  void note_on(int channel, int key, int velocity);
  void release(int channel, int key, VoiceEnding why);
  void end_voice(SynthVoice& voice, VoiceEnding why);
  void configure_zone(int members);
  bool is_member(int channel) const;
  bool pedal_keeps(const SynthVoice& voice) const;
  // The number of the voice sounding on that channel and key.
  std::optional<int> sounding_on(int channel, int key) const;
  double pitch_of(int channel, int key) const;
  // After each message: ends released voices no pedal keeps, and starts a
  // new span for each voice whose pitch moved.
  void settle();
  void move_to(double time_ms);
  static double expected_at(const std::vector<Expected>& expected, double time_ms);

  Options options_;
  double now_ms_ = 0;
  int malformed_ = 0;
  Channel channels_[16];
  int zone_members_ = 0;               // the lower zone's member count, 0 without a zone
  std::map<int, TuningTable> tuning_;  // by bank * 128 + program; one not here is equal-tempered
  std::vector<SynthVoice> voices_;
  std::vector<int> sounding_;                    // numbers of the voices sounding
  std::vector<std::vector<Expected>> expected_;  // by voice number; empty for none
};

}  // namespace kvd::testing
