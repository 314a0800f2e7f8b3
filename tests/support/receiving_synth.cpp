/*
 * Turns a stream of MIDI messages into voices with a pitch history, and measures that history
 * against what a test expects. Each receive call first moves the clock, then applies the message
 * to the channel, zone or tuning state, and last runs settle, which ends released voices and turns
 * pitch changes into new spans. Note-offs and pedal changes therefore only record state, while All
 * Sound Off and a restrike end voices at once. A voice's number is its index in both voices_ and
 * expected_, so neither list may be reordered or trimmed.
 */
#include "receiving_synth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kvd::testing {
namespace {

constexpr int BEND_CENTRE = 8192;
constexpr int NULL_PARAMETER = 127;
constexpr int MPE_MEMBER_RANGE_CENTS = 4800;
constexpr int MPE_MANAGER_RANGE_CENTS = 200;
constexpr int MPE_MANAGER_CHANNEL = 1;
constexpr int MAX_MPE_MEMBERS = 15;
constexpr int KEYS = 128;

// Controllers and registered parameters the synth answers to.
constexpr int DATA_ENTRY_MSB = 6;
constexpr int DATA_ENTRY_LSB = 38;
constexpr int SUSTAIN = 64;
constexpr int NRPN_LSB = 98;
constexpr int NRPN_MSB = 99;
constexpr int RPN_LSB = 100;
constexpr int RPN_MSB = 101;
constexpr int ALL_SOUND_OFF = 120;
constexpr int RESET_ALL_CONTROLLERS = 121;
constexpr int ALL_NOTES_OFF = 123;
constexpr int LAST_MODE_MESSAGE = 127;  // omni off/on, mono, poly: All Notes Off as well
constexpr int BEND_RANGE_PARAMETER = 0;
constexpr int TUNING_PROGRAM_PARAMETER = 3;
constexpr int TUNING_BANK_PARAMETER = 4;
constexpr int MPE_CONFIGURATION_PARAMETER = 6;

// F0 7F <device> 08 02 <program> <count>, then four bytes a key, then F7.
constexpr std::size_t TUNING_HEADER = 7;
constexpr std::size_t TUNING_ENTRY = 4;
constexpr std::uint8_t ALL_DEVICES = 0x7F;

bool is_status(std::uint8_t byte) { return (byte & 0x80) != 0; }

// How many bytes a channel message of this status takes.
std::size_t channel_message_length(std::uint8_t status) {
  // Program change (0xC) and channel pressure (0xD) carry one data byte, the other channel
  // messages two.
  const int kind = status >> 4;
  return kind == 0xC || kind == 0xD ? 2 : 3;
}

// With a range of 200 cents, a bend of 12288 gives 4096 / 8192 * 200 = 100 cents. The top value
// 16383 stays just short of the full range, while 0 reaches it exactly.
double bend_cents(int bend, int range_cents) {
  return static_cast<double>(bend - BEND_CENTRE) / BEND_CENTRE * range_cents;
}

}  // namespace

std::optional<double> SynthVoice::cents_at(double time_ms) const {
  if (time_ms < started_ms || time_ms > pitch.back().to_ms) return std::nullopt;
  const PitchSpan* at = &pitch.front();
  for (const PitchSpan& span : pitch) {
    // No early exit: when several spans start at the same moment the last one wins, so a
    // zero-length span is passed over for the pitch that followed it.
    if (span.from_ms <= time_ms) at = &span;
  }
  return at->cents;
}

double VoiceCheck::off_fraction() const { return sounding_ms > 0 ? off_ms / sounding_ms : 0; }

// An unexpected voice fails here by its flag alone, since its deviation is never measured and
// stays 0. With no voices and no expectations the check passes.
bool PitchCheck::passed() const {
  return unclaimed_expectations == 0 &&
         std::all_of(voices.begin(), voices.end(), [&](const VoiceCheck& v) {
           return v.expected && v.max_deviation_cents <= tolerance_cents;
         });
}

std::string PitchCheck::describe() const {
  std::string text;
  char line[200];
  for (const VoiceCheck& v : voices) {
    if (!v.expected) {
      std::snprintf(line, sizeof line, "voice %d (channel %d, key %d): not expected\n", v.voice,
                    v.channel, v.key);
    } else if (v.max_deviation_cents > tolerance_cents) {
      std::snprintf(line, sizeof line,
                    "voice %d (channel %d, key %d): up to %.2f cents off, for %.1f of %.1f ms "
                    "(%.1f %%)\n",
                    v.voice, v.channel, v.key, v.max_deviation_cents, v.off_ms, v.sounding_ms,
                    100 * v.off_fraction());
    } else {
      continue;
    }
    text += line;
  }
  if (unclaimed_expectations > 0) {
    text += std::to_string(unclaimed_expectations) + " expected voice(s) never started\n";
  }
  return text;
}

ReceivingSynth::ReceivingSynth() : ReceivingSynth(Options{}) {}

ReceivingSynth::ReceivingSynth(Options options) : options_(options) {}

// Throws before changing anything when time runs backwards; an equal time is accepted, so several
// messages can share one instant.
void ReceivingSynth::move_to(double time_ms) {
  if (time_ms < now_ms_) {
    throw std::invalid_argument("receiving synth: time went back from " + std::to_string(now_ms_) +
                                " to " + std::to_string(time_ms));
  }
  now_ms_ = time_ms;
  // The open span of each sounding voice is stretched to the new time, so a span that settle
  // starts afterwards begins exactly where this one ends.
  for (const int n : sounding_) voices_[n].pitch.back().to_ms = now_ms_;
}

void ReceivingSynth::advance(double time_ms) { move_to(time_ms); }

void ReceivingSynth::receive_all(double time_ms,
                                 const std::vector<std::vector<std::uint8_t>>& messages) {
  for (const auto& message : messages) receive(time_ms, message);
}

void ReceivingSynth::receive(double time_ms, std::span<const std::uint8_t> message) {
  // The clock moves before the message is examined, so even a malformed message lets time pass for
  // the sounding voices.
  move_to(time_ms);
  if (message.empty() || !is_status(message[0])) {
    ++malformed_;
    return;
  }
  const std::uint8_t status = message[0];
  if (status == 0xF0) {
    system_exclusive(message);
  } else if (status < 0xF0) {
    // Past this check the data bytes are 0 to 127, which lets the handlers use a key as an index
    // into the 128-key tables without testing it again.
    const bool whole = message.size() == channel_message_length(status) &&
                       std::none_of(message.begin() + 1, message.end(), is_status);
    if (!whole) {
      ++malformed_;
      return;
    }
    channel_message(message);
  }
  // System common and real-time messages mean nothing to this synth.
  settle();
}

void ReceivingSynth::channel_message(std::span<const std::uint8_t> message) {
  const int channel = (message[0] & 0x0F) + 1;
  const int kind = message[0] >> 4;
  switch (kind) {
    case 0x8:
      release(channel, message[1], VoiceEnding::NoteOff);
      break;
    case 0x9:
      if (message[2] == 0) {
        release(channel, message[1], VoiceEnding::NoteOff);
      } else {
        note_on(channel, message[1], message[2]);
      }
      break;
    case 0xB:
      control_change(channel, message[1], message[2]);
      break;
    case 0xE:
      // The low seven bits come first: data bytes 0 and 96 give 96 * 128 = 12288. Only the value
      // is stored here; settle works out the new pitches.
      channels_[channel - 1].bend = message[1] | (message[2] << 7);
      break;
    default:
      break;  // pressure and program change leave the pitch alone
  }
}

void ReceivingSynth::control_change(int channel, int controller, int value) {
  Channel& c = channels_[channel - 1];
  switch (controller) {
    case DATA_ENTRY_MSB:
      data_entry(channel, true, value);
      break;
    case DATA_ENTRY_LSB:
      data_entry(channel, false, value);
      break;
    case SUSTAIN:
      c.sustain = value >= 64;
      break;
    case NRPN_LSB:
    case NRPN_MSB:
      // Data entry goes to a non-registered parameter now, which this synth
      // does not have.
      c.parameter_msb = NULL_PARAMETER;
      c.parameter_lsb = NULL_PARAMETER;
      c.entered_msb = -1;
      break;
    case RPN_MSB:
      c.parameter_msb = value;
      // Choosing either half of the parameter number forgets the last CC 6, so that under the Juce
      // reading a later CC 38 is not joined to a value meant for another parameter.
      c.entered_msb = -1;
      break;
    case RPN_LSB:
      c.parameter_lsb = value;
      c.entered_msb = -1;
      break;
    case ALL_SOUND_OFF:
      // Loops over a copy because end_voice erases from sounding_.
      for (const int n : std::vector<int>(sounding_)) {
        if (voices_[n].channel == channel) end_voice(voices_[n], VoiceEnding::AllSoundOff);
      }
      break;
    case RESET_ALL_CONTROLLERS:
      // The bend range, the tuning choice and the MPE zone are not controllers and keep their
      // values.
      c.bend = BEND_CENTRE;
      c.sustain = false;
      c.parameter_msb = NULL_PARAMETER;
      c.parameter_lsb = NULL_PARAMETER;
      c.entered_msb = -1;
      break;
    default:
      if (controller >= ALL_NOTES_OFF && controller <= LAST_MODE_MESSAGE) {
        // Keys without a held voice are skipped inside release, and settle then decides which of
        // the released voices the pedal keeps.
        for (int key = 0; key < KEYS; ++key) release(channel, key, VoiceEnding::AllNotesOff);
      }
      break;
  }
}

void ReceivingSynth::data_entry(int channel, bool msb, int value) {
  Channel& c = channels_[channel - 1];
  // The parameters handled here all have a high byte of 0, so this also drops data entry for the
  // null parameter, 127/127.
  if (c.parameter_msb != 0) return;
  // Only CC 38 differs under the Juce reading; CC 6 goes on to the switch below. After CC 6 = 2, a
  // CC 38 of 0 makes 2 * 128 + 0 = 256 semitones there, where the standard reading stays at 200
  // cents.
  if (options_.rpn_reading == RpnReading::Juce && !msb) {
    if (c.entered_msb >= 0) juce_fourteen_bit(channel, c.entered_msb * 128 + value);
    return;
  }
  if (msb) c.entered_msb = value;
  switch (c.parameter_lsb) {
    case BEND_RANGE_PARAMETER:
      // The integer division drops the old cents, so a repeated CC 38 replaces them instead of
      // adding: from 250, a value of 30 gives 250 / 100 * 100 + 30 = 230.
      c.bend_range_cents = msb ? value * 100 : c.bend_range_cents / 100 * 100 + value;
      break;
    case TUNING_PROGRAM_PARAMETER:
      if (msb) {
        c.tuning_program = value;
        // Set even when program 0 is chosen, because under OnceSelected that choice is what lets
        // the table reach this channel.
        c.tuning_selected = true;
      }
      break;
    case TUNING_BANK_PARAMETER:
      if (msb) c.tuning_bank = value;
      break;
    case MPE_CONFIGURATION_PARAMETER:
      if (msb && channel == MPE_MANAGER_CHANNEL) configure_zone(value);
      break;
    default:
      break;
  }
}

void ReceivingSynth::juce_fourteen_bit(int channel, int value) {
  Channel& c = channels_[channel - 1];
  switch (c.parameter_lsb) {
    case BEND_RANGE_PARAMETER:
      c.bend_range_cents = value * 100;
      break;
    case MPE_CONFIGURATION_PARAMETER:
      // CC 6 = 5 followed by CC 38 = 0 makes 640, which is ignored, so the zone of 5 that CC 6
      // already set up stands. CC 6 = 0 followed by CC 38 = 5 makes a zone of 5.
      if (value < 16 && channel == MPE_MANAGER_CHANNEL) configure_zone(value);
      break;
    default:
      break;
  }
}

void ReceivingSynth::configure_zone(int members) {
  // The data byte can be as high as 127; the cap keeps the last member at channel 16, the end of
  // channels_.
  zone_members_ = std::min(members, MAX_MPE_MEMBERS);
  if (zone_members_ == 0) return;
  channels_[MPE_MANAGER_CHANNEL - 1].bend_range_cents = MPE_MANAGER_RANGE_CENTS;
  for (int ch = MPE_MANAGER_CHANNEL + 1; ch <= MPE_MANAGER_CHANNEL + zone_members_; ++ch) {
    channels_[ch - 1].bend_range_cents = MPE_MEMBER_RANGE_CENTS;
  }
}

bool ReceivingSynth::is_member(int channel) const {
  // False for every channel when there is no zone. The manager is not its own member, otherwise
  // pitch_of would add its bend twice.
  return channel > MPE_MANAGER_CHANNEL && channel <= MPE_MANAGER_CHANNEL + zone_members_;
}

void ReceivingSynth::system_exclusive(std::span<const std::uint8_t> message) {
  // The size test comes first, so that a lone F0 never forms the range between the first and last
  // byte.
  if (message.size() < 2 || message.back() != 0xF7 ||
      std::any_of(message.begin() + 1, message.end() - 1, is_status)) {
    ++malformed_;
    return;
  }
  const bool tuning_change = message.size() >= TUNING_HEADER && message[1] == 0x7F &&
                             message[3] == 0x08 && message[4] == 0x02;
  if (!tuning_change) return;  // some other system exclusive
  const std::size_t count = message[6];
  // A count of 2 needs 7 + 2 * 4 + 1 = 16 bytes. If the message stops before its count, the F7 is
  // read as a count of 247 and fails here too. Since the device is tested afterwards, a bad length
  // counts as malformed whichever device it names.
  if (message.size() != TUNING_HEADER + count * TUNING_ENTRY + 1) {
    ++malformed_;
    return;
  }
  // With no device_id set the second comparison is always true, so only messages to all devices
  // pass.
  if (message[2] != ALL_DEVICES && message[2] != options_.device_id) return;
  // A single-note change without a bank number changes bank 0.
  TuningTable& table = tuning_[message[5]];
  // Looking up a program creates its table empty; filling it on first use gives the keys that are
  // never retuned their equal-tempered pitch.
  if (table.empty()) {
    for (int key = 0; key < KEYS; ++key) table.push_back(key * 100.0);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto entry = message.subspan(TUNING_HEADER + i * TUNING_ENTRY, TUNING_ENTRY);
    if (entry[1] == 0x7F && entry[2] == 0x7F && entry[3] == 0x7F) continue;  // no change
    const int fraction = entry[2] << 7 | entry[3];
    // Semitone 63 with bytes 64 and 0 gives a fraction of 8192, so the key sounds at 6300 + 50 =
    // 6350 cents.
    table[entry[0]] = entry[1] * 100.0 + fraction * 100.0 / 16384;
  }
}

void ReceivingSynth::note_on(int channel, int key, int velocity) {
  // Ending the old voice first keeps at most one sounding voice per channel and key, which
  // sounding_on relies on.
  if (const std::optional<int> old = sounding_on(channel, key)) {
    end_voice(voices_[*old], VoiceEnding::Restrike);
  }
  SynthVoice voice;
  voice.number = static_cast<int>(voices_.size());
  voice.channel = channel;
  voice.key = key;
  voice.velocity = velocity;
  voice.started_ms = now_ms_;
  // The first span starts with no length and grows as the clock moves. Its pitch already includes
  // any bend or tuning received earlier at the same instant.
  voice.pitch.push_back({now_ms_, now_ms_, pitch_of(channel, key)});
  voices_.push_back(voice);
  sounding_.push_back(voice.number);
}

// Only marks the voice as released; settle ends it once no pedal keeps it. A second note-off
// changes nothing, so the first release time and reason stand.
void ReceivingSynth::release(int channel, int key, VoiceEnding why) {
  const std::optional<int> n = sounding_on(channel, key);
  if (!n || !voices_[*n].held()) return;
  voices_[*n].released_ms = now_ms_;
  voices_[*n].released_by = why;
}

void ReceivingSynth::end_voice(SynthVoice& voice, VoiceEnding why) {
  voice.ended_ms = now_ms_;
  voice.ending = why;
  voice.pitch.back().to_ms = now_ms_;
  std::erase(sounding_, voice.number);
}

bool ReceivingSynth::pedal_keeps(const SynthVoice& voice) const {
  return channels_[voice.channel - 1].sustain ||
         (is_member(voice.channel) && channels_[MPE_MANAGER_CHANNEL - 1].sustain);
}

double ReceivingSynth::pitch_of(int channel, int key) const {
  const Channel& c = channels_[channel - 1];
  const bool tuned = c.tuning_selected || options_.tuning_use == TuningUse::Always;
  // A channel that does not use tuning and a program that was never retuned both end up at end(),
  // which means equal temperament. Bank 1 with program 2 is looked up as 130.
  const auto table = tuned ? tuning_.find(c.tuning_bank * 128 + c.tuning_program) : tuning_.end();
  double cents = table == tuning_.end() ? key * 100.0 : table->second[key];
  cents += bend_cents(c.bend, c.bend_range_cents);
  if (is_member(channel)) {
    const Channel& manager = channels_[MPE_MANAGER_CHANNEL - 1];
    cents += bend_cents(manager.bend, manager.bend_range_cents);
  }
  return cents;
}

// Runs over a copy of sounding_, since end_voice erases from it. Voices kept by the pedal are
// still followed, so a bend moves them as well.
void ReceivingSynth::settle() {
  for (const int n : std::vector<int>(sounding_)) {
    SynthVoice& v = voices_[n];
    if (!v.held() && !pedal_keeps(v)) {
      end_voice(v, v.released_by);
      continue;
    }
    const double cents = pitch_of(v.channel, v.key);
    // Exact comparison works because unchanged state gives the very same double; any real move,
    // however small, starts a span.
    if (cents != v.pitch.back().cents) v.pitch.push_back({now_ms_, now_ms_, cents});
  }
}

std::vector<SynthVoice> ReceivingSynth::sounding() const {
  std::vector<SynthVoice> out;
  for (const int n : sounding_) out.push_back(voices_[n]);
  return out;
}

std::optional<int> ReceivingSynth::sounding_on(int channel, int key) const {
  for (const int n : sounding_) {
    if (voices_[n].channel == channel && voices_[n].key == key) return n;
  }
  return std::nullopt;
}

std::optional<double> ReceivingSynth::cents_of(int channel, int key) const {
  const std::optional<int> n = sounding_on(channel, key);
  return n ? std::optional<double>(voices_[*n].cents_now()) : std::nullopt;
}

int ReceivingSynth::expect_next_voice(double cents) {
  // Pads with empty lists for voices that started without an expectation. With three voices
  // started and nothing queued the new entry gets number 3, and a second call gets 4.
  expected_.resize(std::max(expected_.size(), voices_.size()));
  expected_.push_back({{now_ms_, cents}});
  return static_cast<int>(expected_.size()) - 1;
}

void ReceivingSynth::expect_voice_from(int voice, double time_ms, double cents) {
  if (voice < 0 || static_cast<std::size_t>(voice) >= expected_.size() ||
      expected_[voice].empty()) {
    throw std::out_of_range("receiving synth: voice " + std::to_string(voice) +
                            " has no expected pitch to change");
  }
  std::vector<Expected>& list = expected_[voice];
  // The list stays sorted by time, which expected_at needs. A change at a time already listed
  // replaces that entry instead of adding a second one.
  const auto at = std::find_if(list.begin(), list.end(),
                               [&](const Expected& e) { return e.from_ms >= time_ms; });
  if (at != list.end() && at->from_ms == time_ms) {
    at->cents = cents;
  } else {
    list.insert(at, {time_ms, cents});
  }
}

void ReceivingSynth::expect_sounding_shift(double delta_cents) {
  for (const int n : sounding_) {
    // Voices without an expectation are skipped because expect_voice_from would throw for them.
    // Queued voices, and changes already listed for later times, keep their pitches.
    if (static_cast<std::size_t>(n) < expected_.size() && !expected_[n].empty()) {
      expect_voice_from(n, now_ms_, expected_at(expected_[n], now_ms_) + delta_cents);
    }
  }
}

// The list must not be empty. Before its first entry the first pitch applies.
double ReceivingSynth::expected_at(const std::vector<Expected>& expected, double time_ms) {
  double cents = expected.front().cents;
  for (const Expected& e : expected) {
    if (e.from_ms <= time_ms) cents = e.cents;
  }
  return cents;
}

PitchCheck ReceivingSynth::check_pitches(double tolerance_cents) const {
  PitchCheck check;
  check.tolerance_cents = tolerance_cents;
  for (const SynthVoice& v : voices_) {
    VoiceCheck vc;
    vc.voice = v.number;
    vc.channel = v.channel;
    vc.key = v.key;
    vc.sounding_ms = v.ended_ms.value_or(now_ms_) - v.started_ms;
    const std::size_t number = static_cast<std::size_t>(v.number);
    vc.expected = number < expected_.size() && !expected_[number].empty();
    if (vc.expected) {
      const std::vector<Expected>& expected = expected_[number];
      for (const PitchSpan& span : v.pitch) {
        // Cut the span where the expectation changes inside it.
        std::vector<double> cuts{span.from_ms};
        for (const Expected& e : expected) {
          // The strict bounds keep cuts at the span's own ends out, so a zero-length span remains
          // one piece: it can raise the largest deviation but adds no time off pitch.
          if (e.from_ms > span.from_ms && e.from_ms < span.to_ms) cuts.push_back(e.from_ms);
        }
        cuts.push_back(span.to_ms);
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
          const double deviation = std::abs(span.cents - expected_at(expected, cuts[i]));
          vc.max_deviation_cents = std::max(vc.max_deviation_cents, deviation);
          // With a tolerance of 1, a span at 6350 from 0 to 500 ms and an expectation that moves
          // to 6400 at 300 ms, the second piece is 50 cents off and adds 200 ms.
          if (deviation > tolerance_cents) vc.off_ms += cuts[i + 1] - cuts[i];
        }
      }
    }
    check.voices.push_back(vc);
  }
  // Padding never goes past the started voices, so each list beyond them is a queued expectation.
  // The comparison guards the unsigned subtraction from wrapping.
  check.unclaimed_expectations =
      static_cast<int>(expected_.size() > voices_.size() ? expected_.size() - voices_.size() : 0);
  return check;
}

}  // namespace kvd::testing
