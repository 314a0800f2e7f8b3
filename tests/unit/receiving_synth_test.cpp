/*
 * Exercises a simulated MIDI synthesizer that turns timed raw messages into numbered voices, each
 * with a pitch history in cents and a reason for its end. Messages go in through receive or
 * receive_all, and advance moves the clock without a message; the results are then read from
 * voices, sounding and cents_of. Voices are numbered from 0 in the order they start, and pitch
 * expectations are tied to those numbers, so an expectation has to be registered before the
 * note-on it belongs to. check_pitches compares the recorded history with the expectations within
 * a tolerance. The tables run many short message lists through one test body each, while the
 * single tests follow events spread over time.
 */
#include "receiving_synth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kvd::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
using Span = PitchSpan;

// The MPE lower zone with every other channel a member: RPN 6 on channel 1.
const std::vector<Bytes> MPE_FIFTEEN_MEMBERS{{0xB0, 101, 0}, {0xB0, 100, 6}, {0xB0, 6, 15}};
// Key 64 tuned to 63 and a half semitones (50 cents flat), tuning program 0.
const Bytes KEY_64_HALF_FLAT{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 64, 63, 0x40, 0x00, 0xF7};

// Joins message lists in playing order, so a table entry can put a shared set-up before its own
// messages. The left list is taken by value and extended, which leaves the shared constants
// unchanged. A bare braced list cannot be an operand, so the entries spell out std::vector<Bytes>
// on the right-hand side.
std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Channel 2's bend range (parameter 0) entered as 48 semitones by CC 6; a
// CC 38 of 0; the null parameter; a bend of 8064 and key 64 on channel 2.
const std::vector<Bytes> MEMBER_RANGE_48{{0xB1, 101, 0}, {0xB1, 100, 0}, {0xB1, 6, 48}};
// This entry is where the two RPN readings part. After a coarse entry of 48, the standard reading
// leaves the range at 48 semitones and 0 cents, while the JUCE reading makes it 48 * 128 + 0 =
// 6144 semitones.
const std::vector<Bytes> FINE_0{{0xB1, 38, 0}};
// Selecting 127/127 leaves channel 2 with no parameter chosen, so a data entry that follows has
// nothing to change.
const std::vector<Bytes> NULL_PARAMETER_ON_2{{0xB1, 101, 127}, {0xB1, 100, 127}};
// The low seven bits come first: 0x00 + 0x3F * 128 = 8064, which is 128 steps below the centre of
// 8192, or 1/64 of the range down. The bend precedes the note-on, so the voice starts at its bent
// pitch.
const std::vector<Bytes> BENT_NOTE_ON_CHANNEL_2{{0xE1, 0x00, 0x3F}, {0x91, 64, 100}};

// Tuning bank 0 (parameter 4), then tuning program 0 (parameter 3), on channel 1.
const std::vector<Bytes> CHOOSE_BANK_0_PROGRAM_0{{0xB0, 101, 0}, {0xB0, 100, 4}, {0xB0, 6, 0},
                                                 {0xB0, 101, 0}, {0xB0, 100, 3}, {0xB0, 6, 0}};
// Changes only these two choices; the device number keeps its default.
ReceivingSynth::Options reading(ReceivingSynth::TuningUse tuning, ReceivingSynth::RpnReading rpn) {
  ReceivingSynth::Options o;
  o.tuning_use = tuning;
  o.rpn_reading = rpn;
  return o;
}
// Changes only the device number, so tuning use and RPN reading stay at their defaults.
ReceivingSynth::Options with_device(std::uint8_t id) {
  ReceivingSynth::Options o;
  o.device_id = id;
  return o;
}
// With this setting a tuning change reaches a channel only after the channel has chosen the
// matching bank and program through parameters 4 and 3.
const ReceivingSynth::Options SELECTING =
    reading(ReceivingSynth::TuningUse::OnceSelected, ReceivingSynth::RpnReading::Standard);
// The cases that use this send no tuning messages, so only the RPN reading affects their results.
const ReceivingSynth::Options JUCE =
    reading(ReceivingSynth::TuningUse::Always, ReceivingSynth::RpnReading::Juce);

// ---- The pitch a note sounds at after a run of messages ----

struct PitchCase {
  // Becomes part of the test's name, so it must be unique within its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<Bytes> messages;  // all at time 0, the note-on among them
  // Counted from 1, while the status byte counts from 0: a note-on of 0x9F is looked up here as
  // channel 16.
  int channel;
  int key;
  // Cents above MIDI note 0, so an unbent key 64 is 6400 and the same key 50 cents flat is 6350.
  double cents;
  // The default initializer lets a case that needs no special receiver leave this out.
  ReceivingSynth::Options options{};
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it the
// parameter would be shown as raw bytes.
void PrintTo(const PitchCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own: each case builds a new synth in the test body, so no bend, zone or
// tuning leaks from one case to the next.
class NotePitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(NotePitch, IsTheKeyWithTheBendAndTuningItsChannelHasNow) {
  const PitchCase& tc = GetParam();
  ReceivingSynth synth(tc.options);
  synth.receive_all(0, tc.messages);
  // The result is empty when no pitch can be given for that channel and key, so the assertion
  // below has to come before the dereference.
  const std::optional<double> cents = synth.cents_of(tc.channel, tc.key);
  ASSERT_TRUE(cents.has_value());
  // The tolerance only absorbs floating-point rounding: one bend step at the default range is
  // already about 0.024 cents.
  EXPECT_NEAR(*cents, tc.cents, 1e-9);
  // Without this, a case that expects an unchanged pitch could pass merely because its message was
  // rejected as broken instead of being understood and left unused.
  EXPECT_EQ(synth.malformed(), 0);
}

// A bend is worth (value - 8192) / 8192 of the range, the value being the first data byte plus 128
// times the second. Thus 0x00, 0x30 is 6144, a quarter of the range down: 50 cents at 2 semitones.
// Likewise 0x2B, 0x3F is 8107, 85 steps down. For a zone member the manager's bend is added at the
// manager's own range. The case that ends the zone sends just a data entry of 0, which works
// because parameter 6 is still selected on channel 1 from the set-up.
INSTANTIATE_TEST_SUITE_P(
    ReceivingSynth, NotePitch,
    ::testing::Values(
        PitchCase{"unbent", {{0x90, 64, 100}}, 1, 64, 6400},
        // Default range, 2 semitones: 6144 is 50 cents down, 0 the whole range.
        PitchCase{"default_range_half_flat", {{0xE0, 0x00, 0x30}, {0x90, 64, 100}}, 1, 64, 6350},
        PitchCase{"default_range_lowest", {{0xE0, 0x00, 0x00}, {0x90, 64, 100}}, 1, 64, 6200},
        PitchCase{"default_range_highest_is_one_step_short",
                  {{0xE0, 0x7F, 0x7F}, {0x90, 64, 100}},
                  1,
                  64,
                  6400 + 200.0 * 8191 / 8192},
        PitchCase{"bend_on_another_channel_leaves_it",
                  {{0xE1, 0x00, 0x00}, {0x90, 64, 100}},
                  1,
                  64,
                  6400},
        // RPN 0: 12 semitones and 50 cents.
        PitchCase{"range_semitones_and_cents",
                  {{0xB0, 101, 0},
                   {0xB0, 100, 0},
                   {0xB0, 6, 12},
                   {0xB0, 38, 50},
                   {0xE0, 0, 0},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6400 - 1250},
        PitchCase{"range_semitones_only",
                  {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 12}, {0xE0, 0, 0}, {0x90, 64, 100}},
                  1,
                  64,
                  6400 - 1200},
        PitchCase{"semitones_zero_the_cents_set_before",
                  {{0xB0, 101, 0},
                   {0xB0, 100, 0},
                   {0xB0, 6, 1},
                   {0xB0, 38, 50},
                   {0xB0, 6, 3},
                   {0xE0, 0, 0},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6400 - 300},
        PitchCase{"selection_stays_latched",
                  {{0xB0, 101, 0},
                   {0xB0, 100, 0},
                   {0xB0, 6, 12},
                   {0xB0, 6, 24},
                   {0xE0, 0, 0},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6400 - 2400},
        PitchCase{"null_parameter_deselects",
                  {{0xB0, 101, 0},
                   {0xB0, 100, 0},
                   {0xB0, 101, 127},
                   {0xB0, 100, 127},
                   {0xB0, 6, 12},
                   {0xE0, 0, 0},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6200},
        PitchCase{"non_registered_parameter_deselects",
                  {{0xB0, 101, 0},
                   {0xB0, 100, 0},
                   {0xB0, 99, 0},
                   {0xB0, 98, 0},
                   {0xB0, 6, 12},
                   {0xE0, 0, 0},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6200},
        PitchCase{"half_a_selection_is_no_selection",
                  {{0xB0, 100, 0}, {0xB0, 6, 12}, {0xE0, 0, 0}, {0x90, 64, 100}},
                  1,
                  64,
                  6200},
        PitchCase{"selection_is_per_channel",
                  {{0xB1, 101, 0}, {0xB1, 100, 0}, {0xB0, 6, 12}, {0xE0, 0, 0}, {0x90, 64, 100}},
                  1,
                  64,
                  6200},
        PitchCase{"reset_all_controllers_centres_the_bend",
                  {{0xE0, 0, 0}, {0xB0, 121, 0}, {0x90, 64, 100}},
                  1,
                  64,
                  6400},
        // MPE: a member's bend at 48 semitones, 85 steps down is -49.8 cents.
        PitchCase{"mpe_member_bend",
                  MPE_FIFTEEN_MEMBERS + std::vector<Bytes>{{0xE1, 0x2B, 0x3F}, {0x91, 64, 100}}, 2,
                  64, 6400 - 4800.0 * 85 / 8192},
        PitchCase{"mpe_manager_bend_reaches_the_last_member",
                  MPE_FIFTEEN_MEMBERS + std::vector<Bytes>{{0xE0, 0x00, 0x30}, {0x9F, 64, 100}}, 16,
                  64, 6400 - 50},
        PitchCase{"mpe_manager_bend_and_member_bend",
                  MPE_FIFTEEN_MEMBERS +
                      std::vector<Bytes>{{0xE1, 0x2B, 0x3F}, {0xE0, 0x00, 0x30}, {0x91, 64, 100}},
                  2, 64, 6400 - 4800.0 * 85 / 8192 - 50},
        PitchCase{"mpe_manager_note_bends_at_two_semitones",
                  MPE_FIFTEEN_MEMBERS + std::vector<Bytes>{{0xE0, 0x00, 0x30}, {0x90, 64, 100}}, 1,
                  64, 6350},
        PitchCase{"mpe_channel_beyond_the_members",
                  std::vector<Bytes>{{0xB0, 101, 0},
                                     {0xB0, 100, 6},
                                     {0xB0, 6, 3},
                                     {0xE0, 0x00, 0x30},
                                     {0xE4, 0x00, 0x30},
                                     {0x94, 64, 100}},
                  5, 64, 6350},
        PitchCase{"mpe_later_range_overrides_the_member_range",
                  MPE_FIFTEEN_MEMBERS + std::vector<Bytes>{{0xB1, 101, 0},
                                                           {0xB1, 100, 0},
                                                           {0xB1, 6, 2},
                                                           {0xE1, 0x00, 0x30},
                                                           {0x91, 64, 100}},
                  2, 64, 6350},
        PitchCase{"mpe_zone_ended_manager_bend_stays_home",
                  MPE_FIFTEEN_MEMBERS +
                      std::vector<Bytes>{
                          {0xB0, 6, 0}, {0xE0, 0x00, 0x30}, {0xE1, 0x2B, 0x3F}, {0x91, 64, 100}},
                  2, 64, 6400 - 4800.0 * 85 / 8192},
        PitchCase{
            "mpe_configuration_on_channel_2_makes_no_zone",
            {{0xB1, 101, 0}, {0xB1, 100, 6}, {0xB1, 6, 15}, {0xE1, 0x2B, 0x3F}, {0x91, 64, 100}},
            2,
            64,
            6400 - 200.0 * 85 / 8192},
        // MIDI Tuning Standard: semitone 63 and half of the next, 50 cents flat.
        PitchCase{"mts_half_flat", {KEY_64_HALF_FLAT, {0x90, 64, 100}}, 1, 64, 6350},
        PitchCase{"mts_on_every_channel", {KEY_64_HALF_FLAT, {0x95, 64, 100}}, 6, 64, 6350},
        PitchCase{"mts_other_keys_stay", {KEY_64_HALF_FLAT, {0x90, 65, 100}}, 1, 65, 6500},
        PitchCase{
            "mts_fraction_in_the_lowest_bits",
            {{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 60, 60, 0x00, 0x01, 0xF7}, {0x90, 60, 100}},
            1,
            60,
            6000 + 100.0 / 16384},
        PitchCase{"mts_several_keys",
                  {{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x02, 60, 59, 0x40, 0x00, 64, 65, 0x00,
                    0x00, 0xF7},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6500},
        PitchCase{"mts_no_change_entry",
                  {KEY_64_HALF_FLAT,
                   {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 64, 0x7F, 0x7F, 0x7F, 0xF7},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6350},
        PitchCase{"mts_and_bend_add_up",
                  {KEY_64_HALF_FLAT, {0xE0, 0x00, 0x50}, {0x90, 64, 100}},
                  1,
                  64,
                  6400},
        PitchCase{
            "mts_other_device_not_heard",
            {{0xF0, 0x7F, 0x10, 0x08, 0x02, 0x00, 0x01, 64, 63, 0x40, 0x00, 0xF7}, {0x90, 64, 100}},
            1,
            64,
            6400},
        PitchCase{
            "mts_own_device_heard",
            {{0xF0, 0x7F, 0x10, 0x08, 0x02, 0x00, 0x01, 64, 63, 0x40, 0x00, 0xF7}, {0x90, 64, 100}},
            1,
            64,
            6350,
            with_device(0x10)},
        PitchCase{
            "mts_other_program_not_chosen",
            {{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x05, 0x01, 64, 63, 0x40, 0x00, 0xF7}, {0x90, 64, 100}},
            1,
            64,
            6400},
        PitchCase{"mts_program_chosen_by_rpn_3",
                  {{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x05, 0x01, 64, 63, 0x40, 0x00, 0xF7},
                   {0xB0, 101, 0},
                   {0xB0, 100, 3},
                   {0xB0, 6, 5},
                   {0x90, 64, 100}},
                  1,
                  64,
                  6350},
        // A receiver that tunes only a channel that chose its tuning.
        PitchCase{"mts_unheard_by_a_channel_that_chose_no_tuning",
                  {KEY_64_HALF_FLAT, {0x90, 64, 100}},
                  1,
                  64,
                  6400,
                  SELECTING},
        PitchCase{"mts_heard_once_bank_and_program_are_chosen",
                  CHOOSE_BANK_0_PROGRAM_0 + std::vector<Bytes>{KEY_64_HALF_FLAT, {0x90, 64, 100}},
                  1, 64, 6350, SELECTING},
        PitchCase{"mts_single_note_change_leaves_another_bank",
                  {{0xB0, 101, 0},
                   {0xB0, 100, 4},
                   {0xB0, 6, 1},
                   {0xB0, 101, 0},
                   {0xB0, 100, 3},
                   {0xB0, 6, 0},
                   KEY_64_HALF_FLAT,
                   {0x90, 64, 100}},
                  1,
                  64,
                  6400,
                  SELECTING},
        // JUCE: CC 38 after CC 6 enters the bend range again as 48 * 128
        // semitones; the bend of 8064 is then 1/64 of 6144 semitones down.
        PitchCase{"juce_takes_a_fine_entry_as_fourteen_bit_semitones",
                  MPE_FIFTEEN_MEMBERS + MEMBER_RANGE_48 + FINE_0 + BENT_NOTE_ON_CHANNEL_2, 2, 64,
                  6400 - 614400.0 / 64, JUCE},
        PitchCase{"juce_takes_a_coarse_entry_alone_as_semitones",
                  MPE_FIFTEEN_MEMBERS + MEMBER_RANGE_48 + NULL_PARAMETER_ON_2 + FINE_0 +
                      BENT_NOTE_ON_CHANNEL_2,
                  2, 64, 6400 - 4800.0 / 64, JUCE},
        PitchCase{"standard_reading_takes_the_fine_entry_as_cents",
                  MPE_FIFTEEN_MEMBERS + MEMBER_RANGE_48 + FINE_0 + BENT_NOTE_ON_CHANNEL_2, 2, 64,
                  6400 - 4800.0 / 64}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What ends a voice ----

struct EndingCase {
  const char* name;
  std::vector<Bytes> messages;       // all at time 0
  // Listed in the order the voices started. A restrike ends the old voice and starts a new one, so
  // it takes two entries.
  std::vector<VoiceEnding> endings;  // every voice, by number
  // Counts notes kept by a pedal as well as those whose key is still down.
  int still_sounding;
};

// Same purpose as the printer for the pitch cases: a failure shows the case's name.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class VoiceEndings : public ::testing::TestWithParam<EndingCase> {};

// Plays each list into a synth with default options and compares the ending of every voice it
// made, in starting order.
TEST_P(VoiceEndings, FollowNotesPedalsAndChannelModeMessages) {
  const EndingCase& tc = GetParam();
  ReceivingSynth synth;
  synth.receive_all(0, tc.messages);
  std::vector<VoiceEnding> endings;
  for (const SynthVoice& v : synth.voices()) endings.push_back(v.ending);
  // Comparing whole lists also catches a voice too many or too few, which a check of single
  // entries could miss.
  EXPECT_EQ(endings, tc.endings);
  // Checks that sounding() agrees with the endings: a voice marked as sounding must also be
  // reported there, and an ended one must not.
  EXPECT_EQ(synth.sounding().size(), static_cast<std::size_t>(tc.still_sounding));
}

// Also the expected value for a note that was released but is kept by a pedal, since its ending is
// set only when the sound stops.
constexpr auto SOUNDING = VoiceEnding::Sounding;
constexpr auto OFF = VoiceEnding::NoteOff;

// A pedal counts as down from value 64 and holds back note-offs and All Notes Off, but not All
// Sound Off. A kept voice ends with the reason of its release, so lifting the pedal after All
// Notes Off gives AllNotesOff, not NoteOff. The pedal on channel 1 reaches channel 2 only while a
// zone makes that channel a member. Ending the zone therefore lets go of a member note that was
// already released, and the closing data entry again relies on parameter 6 still being selected.
INSTANTIATE_TEST_SUITE_P(
    ReceivingSynth, VoiceEndings,
    ::testing::Values(
        EndingCase{"note_off", {{0x90, 64, 100}, {0x80, 64, 0}}, {OFF}, 0},
        EndingCase{"note_on_velocity_0", {{0x90, 64, 100}, {0x90, 64, 0}}, {OFF}, 0},
        EndingCase{"note_off_for_another_key", {{0x90, 64, 100}, {0x80, 65, 0}}, {SOUNDING}, 1},
        EndingCase{"note_off_on_another_channel", {{0x90, 64, 100}, {0x81, 64, 0}}, {SOUNDING}, 1},
        EndingCase{"pedal_keeps_a_released_note",
                   {{0xB0, 64, 127}, {0x90, 64, 100}, {0x80, 64, 0}},
                   {SOUNDING},
                   1},
        EndingCase{"pedal_lift_ends_it",
                   {{0xB0, 64, 64}, {0x90, 64, 100}, {0x80, 64, 0}, {0xB0, 64, 0}},
                   {OFF},
                   0},
        EndingCase{"pedal_at_63_is_up", {{0xB0, 64, 63}, {0x90, 64, 100}, {0x80, 64, 0}}, {OFF}, 0},
        EndingCase{"pedal_of_another_channel",
                   {{0xB1, 64, 127}, {0x90, 64, 100}, {0x80, 64, 0}},
                   {OFF},
                   0},
        EndingCase{
            "restrike", {{0x90, 64, 100}, {0x90, 64, 90}}, {VoiceEnding::Restrike, SOUNDING}, 1},
        EndingCase{"restrike_of_a_kept_note",
                   {{0xB0, 64, 127}, {0x90, 64, 100}, {0x80, 64, 0}, {0x90, 64, 90}},
                   {VoiceEnding::Restrike, SOUNDING},
                   1},
        EndingCase{"same_key_on_two_channels",
                   {{0x90, 64, 100}, {0x91, 64, 100}},
                   {SOUNDING, SOUNDING},
                   2},
        EndingCase{"all_notes_off",
                   {{0x90, 64, 100}, {0x90, 67, 100}, {0x91, 60, 100}, {0xB0, 123, 0}},
                   {VoiceEnding::AllNotesOff, VoiceEnding::AllNotesOff, SOUNDING},
                   1},
        EndingCase{"all_notes_off_kept_by_the_pedal",
                   {{0xB0, 64, 127}, {0x90, 64, 100}, {0xB0, 123, 0}},
                   {SOUNDING},
                   1},
        EndingCase{"all_notes_off_then_pedal_lift",
                   {{0xB0, 64, 127}, {0x90, 64, 100}, {0xB0, 123, 0}, {0xB0, 64, 0}},
                   {VoiceEnding::AllNotesOff},
                   0},
        EndingCase{"omni_off_releases_too",
                   {{0x90, 64, 100}, {0xB0, 124, 0}},
                   {VoiceEnding::AllNotesOff},
                   0},
        EndingCase{"all_sound_off_despite_the_pedal",
                   {{0xB0, 64, 127}, {0x90, 64, 100}, {0x91, 64, 100}, {0xB0, 120, 0}},
                   {VoiceEnding::AllSoundOff, SOUNDING},
                   1},
        EndingCase{"reset_all_controllers_lifts_the_pedal",
                   {{0xB0, 64, 127}, {0x90, 64, 100}, {0x80, 64, 0}, {0xB0, 121, 0}},
                   {OFF},
                   0},
        EndingCase{"manager_pedal_keeps_a_member_note",
                   MPE_FIFTEEN_MEMBERS +
                       std::vector<Bytes>{{0xB0, 64, 127}, {0x91, 64, 100}, {0x81, 64, 0}},
                   {SOUNDING},
                   1},
        EndingCase{"manager_pedal_without_a_zone",
                   {{0xB0, 64, 127}, {0x91, 64, 100}, {0x81, 64, 0}},
                   {OFF},
                   0},
        EndingCase{
            "zone_ended_under_the_manager_pedal",
            MPE_FIFTEEN_MEMBERS +
                std::vector<Bytes>{{0xB0, 64, 127}, {0x91, 64, 100}, {0x81, 64, 0}, {0xB0, 6, 0}},
            {OFF},
            0},
        EndingCase{"member_pedal_keeps_only_its_channel",
                   MPE_FIFTEEN_MEMBERS + std::vector<Bytes>{{0xB1, 64, 127},
                                                            {0x91, 64, 100},
                                                            {0x92, 67, 100},
                                                            {0x81, 64, 0},
                                                            {0x82, 67, 0}},
                   {SOUNDING, OFF},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one note through its three moments: start at 20, key release at 30, and the end of the
// sound at 50 when the manager's pedal lifts. The release and the end are recorded separately.
TEST(ReceivingSynth, ManagerPedalHoldsAReleasedMemberNoteUntilItLifts) {
  ReceivingSynth synth;
  synth.receive_all(0, MPE_FIFTEEN_MEMBERS);
  synth.receive(10, {0xB0, 64, 127});
  synth.receive(20, {0x91, 64, 100});
  synth.receive(30, {0x81, 64, 0});

  // Moves past the release without sending anything, so the state read next is that of a note kept
  // by the pedal alone.
  synth.advance(40);
  // Held in its own vector, so the checks below describe the moment at 40 whatever the synth
  // receives later.
  const std::vector<SynthVoice> kept = synth.sounding();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].channel, 2);
  EXPECT_EQ(kept[0].key, 64);
  EXPECT_EQ(kept[0].started_ms, 20);
  // held() tells whether the key is still down, not whether the voice can be heard: here it is
  // false for a voice that still sounds.
  EXPECT_FALSE(kept[0].held());
  EXPECT_EQ(kept[0].released_ms, 30);
  EXPECT_EQ(kept[0].released_by, VoiceEnding::NoteOff);

  synth.receive(50, {0xB0, 64, 0});
  EXPECT_THAT(synth.sounding(), IsEmpty());
  EXPECT_EQ(synth.voice(0).ended_ms, 50);
  // The reason is the note-off at 30, although the pedal lift at 50 is what stopped the sound.
  EXPECT_EQ(synth.voice(0).ending, VoiceEnding::NoteOff);
  // One span covers the whole audible time, from 20 to 50; releasing the key at 30 does not split
  // it.
  EXPECT_THAT(synth.voice(0).pitch, ElementsAre(Span{20, 50, 6400}));
}

// ---- Pitch that moves while a note sounds ----

TEST(ReceivingSynth, BendMovesASoundingNoteAndTheHistoryKeepsBoth) {
  ReceivingSynth synth;
  synth.receive(0, {0x90, 64, 100});
  EXPECT_TRUE(synth.sounding().front().held());
  // 0x30 * 128 = 6144, a quarter of the default two semitones down, so the sounding key drops by
  // 50 cents at 100.
  synth.receive(100, {0xE0, 0x00, 0x30});
  // Carries the open pitch span on to 250; without it the second span would end at 100, where the
  // last message came.
  synth.advance(250);

  EXPECT_EQ(synth.cents_of(1, 64), 6350);
  EXPECT_THAT(synth.voice(0).pitch, ElementsAre(Span{0, 100, 6400}, Span{100, 250, 6350}));
  // At a change the new pitch already holds: 99 belongs to the first span and 100 to the second.
  // After the recorded time, as at 251, there is no pitch at all.
  EXPECT_EQ(synth.voice(0).cents_at(99), 6400);
  EXPECT_EQ(synth.voice(0).cents_at(100), 6350);
  EXPECT_EQ(synth.voice(0).cents_at(251), std::nullopt);
}

TEST(ReceivingSynth, TuningChangeMovesASoundingNoteAndNoChangeLeavesIt) {
  ReceivingSynth synth;
  synth.receive(0, {0x90, 64, 100});
  // A second key on the same channel, there to show that the tuning change touches only the key it
  // names.
  synth.receive(0, {0x90, 65, 100});
  synth.receive(100, KEY_64_HALF_FLAT);
  // Three data bytes of 0x7F mean no change for the key. The tuning of 6350 stays, and no new span
  // begins at 200.
  synth.receive(200, {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 64, 0x7F, 0x7F, 0x7F, 0xF7});
  synth.receive(300, {0x80, 64, 0});

  EXPECT_THAT(synth.voice(0).pitch, ElementsAre(Span{0, 100, 6400}, Span{100, 300, 6350}));
  // This voice got no note-off; its span reaches 300 because receiving any message moves the clock
  // for every sounding voice.
  EXPECT_THAT(synth.voice(1).pitch, ElementsAre(Span{0, 300, 6500}));
}

TEST(ReceivingSynth, MpeManagerBendMovesEveryMemberAndOnlyThem) {
  ReceivingSynth synth;
  // A member count of 2 makes channels 2 and 3 the members, which leaves channel 4 as an ordinary
  // channel.
  synth.receive_all(0, std::vector<Bytes>{{0xB0, 101, 0}, {0xB0, 100, 6}, {0xB0, 6, 2}});
  synth.receive(0, {0x91, 60, 100});
  synth.receive(0, {0x92, 64, 100});
  synth.receive(0, {0x93, 67, 100});  // beyond the two members
  // 0x50 * 128 = 10240, which is 2048 steps above the centre. At the manager's two semitones that
  // is 50 cents up.
  synth.receive(100, {0xE0, 0x00, 0x50});

  EXPECT_EQ(synth.cents_of(2, 60), 6050);
  EXPECT_EQ(synth.cents_of(3, 64), 6450);
  EXPECT_EQ(synth.cents_of(4, 67), 6700);
}

TEST(ReceivingSynth, ChangingTheZoneRetunesSoundingMembers) {
  ReceivingSynth synth;
  // Sent before the zone exists, to show that the channel remembers the bend position itself and
  // works out the cents anew when its range changes.
  synth.receive(0, {0xE1, 0x00, 0x30});  // 50 cents down at 2 semitones
  synth.receive(0, {0x91, 64, 100});
  synth.receive_all(100, MPE_FIFTEEN_MEMBERS);  // the same bend is 1200 cents at 48

  // The same 2048 steps down are a quarter of 4800 cents once the zone sets the member range, so
  // 6400 becomes 5200. The second span has no length because the clock still stands at 100.
  EXPECT_THAT(synth.voice(0).pitch, ElementsAre(Span{0, 100, 6350}, Span{100, 100, 5200}));
}

// ---- Measuring against what the test expected ----

// Single channel: A (key 64) 50 cents flat, then B (key 67) natural with its
// centred bend while A still sounds: A goes up 50 cents for the overlap.
TEST(ReceivingSynth, LaterBendOnTheSameChannelIsReportedAsTimeOffPitch) {
  ReceivingSynth synth;
  // Returns the number of the voice the expectation is meant for. It is registered before the
  // note-on because an expectation goes to the next voice to start.
  const int a = synth.expect_next_voice(6350);
  synth.receive(0, {0xE0, 0x00, 0x30});
  synth.receive(0, {0x90, 64, 100});
  const int b = synth.expect_next_voice(6700);
  // Centres the bend for the whole channel, so the note still held there rises from 6350 to 6400
  // and stays off until its release at 300.
  synth.receive(100, {0xE0, 0x00, 0x40});
  synth.receive(100, {0x90, 67, 100});
  synth.receive(300, {0x80, 64, 0});
  synth.receive(300, {0x80, 67, 0});

  const PitchCheck check = synth.check_pitches(1.0);
  ASSERT_EQ(check.voices.size(), 2u);
  // The results are indexed by voice number, so the number returned when the expectation was
  // registered finds its check.
  const VoiceCheck& va = check.voices[a];
  EXPECT_TRUE(va.expected);
  EXPECT_EQ(va.key, 64);
  EXPECT_EQ(va.sounding_ms, 300);
  // The first 100 ms were right and the remaining 200 were 50 cents sharp, which gives the
  // fraction 200 / 300 below.
  EXPECT_EQ(va.off_ms, 200);
  EXPECT_DOUBLE_EQ(va.off_fraction(), 2.0 / 3);
  EXPECT_EQ(va.max_deviation_cents, 50);
  const VoiceCheck& vb = check.voices[b];
  EXPECT_EQ(vb.key, 67);
  EXPECT_EQ(vb.sounding_ms, 200);
  EXPECT_EQ(vb.off_ms, 0);
  EXPECT_EQ(vb.max_deviation_cents, 0);
  EXPECT_FALSE(check.passed());
  EXPECT_THAT(check.describe(), HasSubstr("voice 0 (channel 1, key 64): up to 50.00 cents off, "
                                          "for 200.0 of 300.0 ms (66.7 %)"));
  // Only voices with something wrong are described; the second one was in tune throughout.
  EXPECT_THAT(check.describe(), ::testing::Not(HasSubstr("voice 1")));
}

TEST(ReceivingSynth, SamePassageWithoutTheOverlapPasses) {
  ReceivingSynth synth;
  // Several expectations can wait at once; they are taken in the order given, one by each voice as
  // it starts.
  synth.expect_next_voice(6350);
  synth.expect_next_voice(6700);
  synth.receive(0, {0xE0, 0x00, 0x30});
  synth.receive(0, {0x90, 64, 100});
  // The note-off must come before the centring bend, even though both carry time 100. The other
  // way round, the ending note would sound at 6400 for an instant and fail the check.
  synth.receive(100, {0x80, 64, 0});
  synth.receive(100, {0xE0, 0x00, 0x40});
  synth.receive(100, {0x90, 67, 100});
  synth.receive(300, {0x80, 67, 0});

  const PitchCheck check = synth.check_pitches(1.0);
  EXPECT_TRUE(check.passed()) << check.describe();
  // A check that passes has nothing to describe, so the text is empty.
  EXPECT_EQ(check.describe(), "");
}

TEST(ReceivingSynth, BendAfterItsNoteOnCountsAsAnInstantOffPitch) {
  ReceivingSynth synth;
  synth.expect_next_voice(6350);
  synth.receive(0, {0x90, 64, 100});
  // Same time as the note-on but after it, so the voice begins unbent and moves in the same
  // millisecond.
  synth.receive(0, {0xE0, 0x00, 0x30});
  synth.advance(100);

  // The unbent start is kept as a span of no length; dropping such spans would hide a wrong order
  // of messages.
  EXPECT_THAT(synth.voice(0).pitch, ElementsAre(Span{0, 0, 6400}, Span{0, 100, 6350}));
  const PitchCheck check = synth.check_pitches(1.0);
  EXPECT_EQ(check.voices[0].off_ms, 0);
  EXPECT_EQ(check.voices[0].max_deviation_cents, 50);
  // No time was spent off pitch, yet the check fails: passing depends on the largest deviation,
  // not only on the time spent off.
  EXPECT_FALSE(check.passed());
}

TEST(ReceivingSynth, ToleranceDecidesWhatIsOff) {
  ReceivingSynth synth;
  synth.expect_next_voice(6400);
  // 0x28 + 0x40 * 128 = 8232, and 200 * 40 / 8192 is about 0.977 cents, which lies between the two
  // tolerances tried below.
  synth.receive(0, {0xE0, 0x28, 0x40});  // 40 steps up: 0.98 cents at 2 semitones
  synth.receive(0, {0x90, 64, 100});
  synth.advance(10);

  EXPECT_TRUE(synth.check_pitches(1.0).passed());
  // The same history is judged again with a tighter limit; a check does not use up the voices or
  // their expectations.
  const PitchCheck strict = synth.check_pitches(0.5);
  EXPECT_FALSE(strict.passed());
  EXPECT_EQ(strict.voices[0].off_ms, 10);
  EXPECT_NEAR(strict.voices[0].max_deviation_cents, 200.0 * 40 / 8192, 1e-9);
}

// The pitch wheel moves what sounds; the expectation follows with
// expect_sounding_shift. A wheel that never reaches the synth is then off.
TEST(ReceivingSynth, ExpectationsFollowThePitchWheel) {
  for (const bool wheel_arrives : {true, false}) {
    SCOPED_TRACE(wheel_arrives ? "wheel arrives" : "wheel lost");
    ReceivingSynth synth;
    synth.expect_next_voice(6400);
    synth.receive(0, {0x90, 64, 100});
    synth.advance(100);
    // 0x60 * 128 = 12288, half the range above the centre. When it is left out, the expectations
    // below still move, as they would if the wheel had been lost on the way.
    if (wheel_arrives) synth.receive(100, {0xE0, 0x00, 0x60});  // +100 cents
    // Applies from the current time to voices already sounding: the first voice is now expected at
    // 6500. The next expectation is not shifted by it, so it names the full pitch itself, 6700 +
    // 100.
    synth.expect_sounding_shift(100);
    synth.expect_next_voice(6800);
    synth.receive(150, {0x90, 67, 100});
    synth.advance(400);

    const PitchCheck check = synth.check_pitches(1.0);
    EXPECT_EQ(check.passed(), wheel_arrives) << check.describe();
    // With the wheel lost, the first voice is 100 cents flat from the shift at 100 until 400.
    EXPECT_EQ(check.voices[0].off_ms, wheel_arrives ? 0 : 300);
    // The second voice starts at 150 and is off for its whole life when the wheel is lost, hence
    // 400 - 150.
    EXPECT_EQ(check.voices[1].off_ms, wheel_arrives ? 0 : 250);
  }
}

TEST(ReceivingSynth, ExpectVoiceFromChangesOneVoiceAtAGivenTime) {
  ReceivingSynth synth;
  const int v = synth.expect_next_voice(6400);
  // From 50 on the voice should be at 6350, but no bend is ever sent. It stays at 6400 and is 50
  // cents off from 50 to 200, the 150 ms checked below.
  synth.expect_voice_from(v, 50, 6350);  // registered before the voice starts
  synth.receive(0, {0x90, 64, 100});
  synth.advance(200);

  const PitchCheck check = synth.check_pitches(1.0);
  EXPECT_EQ(check.voices[0].off_ms, 150);
  EXPECT_EQ(check.voices[0].max_deviation_cents, 50);
  // Number 5 belongs neither to a voice that has started nor to one that is expected, and is
  // refused instead of being stored.
  EXPECT_THROW(synth.expect_voice_from(5, 0, 6400), std::out_of_range);
}

TEST(ReceivingSynth, UnexpectedVoicesAndExpectationsNoVoiceTookFail) {
  ReceivingSynth extra;
  EXPECT_EQ(extra.expect_next_voice(6400), 0);
  extra.receive(0, {0x90, 64, 100});
  // Only one expectation was registered, so this second voice starts with none. That alone fails
  // the check, whatever its pitch.
  extra.receive(0, {0x90, 67, 100});
  const PitchCheck with_extra = extra.check_pitches();
  EXPECT_FALSE(with_extra.voices[1].expected);
  EXPECT_FALSE(with_extra.passed());
  EXPECT_THAT(with_extra.describe(), HasSubstr("voice 1 (channel 1, key 67): not expected"));
  // The next expectation goes to the next voice to start, not to one before.
  EXPECT_EQ(extra.expect_next_voice(6000), 2);

  ReceivingSynth missing;
  missing.expect_next_voice(6400);
  missing.expect_next_voice(6700);
  // Takes the first of the two expectations; the second is left over and must fail the check
  // although the one voice that sounded was right.
  missing.receive(0, {0x90, 64, 100});
  const PitchCheck with_missing = missing.check_pitches();
  EXPECT_EQ(with_missing.unclaimed_expectations, 1);
  EXPECT_FALSE(with_missing.passed());
  EXPECT_THAT(with_missing.describe(), HasSubstr("1 expected voice(s) never started"));
}

TEST(ReceivingSynth, NotesLeftSoundingAtTheEndAreThereToSee) {
  ReceivingSynth synth;
  // The pedal is on channel 1 only, so one note is left over because a pedal keeps it and the
  // other because its key was never released.
  synth.receive(0, {0xB0, 64, 127});
  synth.receive(0, {0x90, 64, 100});
  synth.receive(10, {0x93, 60, 100});
  synth.receive(20, {0x80, 64, 0});
  synth.advance(1000);

  const std::vector<SynthVoice> stuck = synth.sounding();
  ASSERT_EQ(stuck.size(), 2u);
  EXPECT_EQ(stuck[0].channel, 1);
  // Together with held() on the other voice, this tells a note stuck under the pedal from one
  // whose note-off never came.
  EXPECT_FALSE(stuck[0].held());
  EXPECT_EQ(stuck[1].channel, 4);
  EXPECT_EQ(stuck[1].key, 60);
  EXPECT_EQ(stuck[1].started_ms, 10);
  EXPECT_TRUE(stuck[1].held());
  EXPECT_EQ(stuck[1].ending, VoiceEnding::Sounding);
  EXPECT_THAT(stuck[1].pitch, ElementsAre(Span{10, 1000, 6000}));
  // An open voice is measured up to the current time: 1000 - 10. Nothing was expected here, yet
  // the sounding time is still reported.
  EXPECT_EQ(synth.check_pitches().voices[1].sounding_ms, 990);
}

// ---- Input that is not for it ----

struct IgnoredCase {
  const char* name;
  Bytes message;
  // True if the message is broken and must be counted; false if it is well formed but has no
  // bearing on the notes or their pitch.
  bool malformed;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredInput : public ::testing::TestWithParam<IgnoredCase> {};

// Sends the message into the middle of a sounding note, so any effect would show as a split span,
// an ended voice or an extra one.
TEST_P(IgnoredInput, LeavesNotesAndPitchAlone) {
  const IgnoredCase& tc = GetParam();
  ReceivingSynth synth;
  synth.receive(0, {0x90, 64, 100});
  synth.receive(10, tc.message);
  synth.advance(20);

  // A broken message counts once, however many of its bytes are wrong.
  EXPECT_EQ(synth.malformed(), tc.malformed ? 1 : 0);
  ASSERT_EQ(synth.voices().size(), 1u);
  // A single unbroken span also shows that the clock went on normally past the ignored message.
  EXPECT_THAT(synth.voice(0).pitch, ElementsAre(Span{0, 20, 6400}));
  EXPECT_TRUE(synth.voice(0).held());
}

// Each key in a tuning change takes four bytes: the key, its semitone and two for the fraction. A
// count of 2 with four bytes is therefore too short, and a count of 0 with four bytes too long;
// both are malformed. The same change addressed to another device is well formed and simply not
// heard. A data entry with no parameter selected is also valid and has no effect.
INSTANTIATE_TEST_SUITE_P(
    ReceivingSynth, IgnoredInput,
    ::testing::Values(
        IgnoredCase{"empty", {}, true}, IgnoredCase{"no_status_byte", {0x00, 0x30}, true},
        IgnoredCase{"note_off_cut_short", {0x80, 64}, true},
        IgnoredCase{"bend_with_a_byte_too_many", {0xE0, 0x00, 0x30, 0x00}, true},
        IgnoredCase{"status_among_the_data", {0xE0, 0x00, 0x80}, true},
        IgnoredCase{"note_on_with_a_status_for_velocity", {0x90, 64, 0x80}, true},
        IgnoredCase{"system_exclusive_without_end", {0xF0, 0x7F, 0x7F, 0x08, 0x02}, true},
        IgnoredCase{"system_exclusive_alone", {0xF0}, true},
        IgnoredCase{"system_exclusive_with_a_status_inside",
                    {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 64, 0x90, 0x40, 0x00, 0xF7},
                    true},
        IgnoredCase{"tuning_change_shorter_than_its_count",
                    {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x02, 64, 63, 0x40, 0x00, 0xF7},
                    true},
        IgnoredCase{"tuning_change_longer_than_its_count",
                    {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x00, 64, 63, 0x40, 0x00, 0xF7},
                    true},
        IgnoredCase{
            "other_universal_system_exclusive", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, false},
        IgnoredCase{"bulk_tuning_dump_request", {0xF0, 0x7E, 0x7F, 0x08, 0x00, 0x00, 0xF7}, false},
        IgnoredCase{"tuning_change_for_another_device",
                    {0xF0, 0x7F, 0x00, 0x08, 0x02, 0x00, 0x01, 64, 63, 0x40, 0x00, 0xF7},
                    false},
        IgnoredCase{"timing_clock", {0xF8}, false}, IgnoredCase{"active_sensing", {0xFE}, false},
        IgnoredCase{"song_position", {0xF2, 0x10, 0x20}, false},
        IgnoredCase{"end_of_exclusive_alone", {0xF7}, false},
        IgnoredCase{"program_change", {0xC0, 5}, false},
        IgnoredCase{"channel_pressure", {0xD0, 90}, false},
        IgnoredCase{"poly_pressure", {0xA0, 64, 90}, false},
        IgnoredCase{"modulation_wheel", {0xB0, 1, 90}, false},
        IgnoredCase{"data_entry_with_nothing_selected", {0xB0, 6, 40}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivingSynth, TimeMustNotGoBack) {
  ReceivingSynth synth;
  synth.receive(100, {0x90, 64, 100});
  // Both calls refuse an earlier time before doing anything: the clock stays at 100 and the
  // refused note-off leaves the voice sounding, as the last two lines check.
  EXPECT_THROW(synth.receive(99, {0x80, 64, 0}), std::invalid_argument);
  EXPECT_THROW(synth.advance(50), std::invalid_argument);
  EXPECT_EQ(synth.now(), 100);
  EXPECT_TRUE(synth.voice(0).sounding());
}

}  // namespace
}  // namespace kvd::testing
