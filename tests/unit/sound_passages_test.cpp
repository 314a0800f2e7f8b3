// Passages played through the engine into a model of a receiving synth, which
// reads the bytes arriving at the virtual port and tells the pitch of every
// sounding note at every moment. In the per-note modes every note stays within
// a cent of its maqam pitch (plus the player's wheel) for as long as it sounds,
// whatever overlaps it, and nothing is left sounding: at a receiver that
// reads the MIDI standards plainly, at one that tunes only a channel that
// chose its tuning (as FluidSynth does) and at one that reads registered
// parameters as JUCE does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fakes.hpp"
#include "receiving_synth.hpp"

namespace kvd {
namespace {

using testing::EngineFixture;
using testing::ReceivingSynth;

// Plays into the engine at given times, hands what reaches the port to the
// synth at the same time, and tells the synth what each note should sound
// like, reckoned here from what the player did, not from the engine.
class Player {
 public:
  explicit Player(const std::string& mode, ReceivingSynth::Options receiver = {})
      : synth_(receiver) {
    EXPECT_TRUE(fix_.engine->set_output_mode(mode));
    maqam(0, "rast");
    per_note_ = mode != "single";
  }

  void down(double t, int key) {
    const int played = std::clamp(key + transpose_, 0, 127);
    const int pc = key % 12;
    const bool flat = flats_.count(pc) > 0;
    // A built-in: flagged keys the depth down; one of the player's own: its rows.
    const double offset = own_ ? (flat ? own_flat_[pc] : own_natural_[pc]) : (flat ? -depth_ : 0);
    synth_.expect_next_voice(played * 100.0 + offset + (per_note_ ? wheel_ : 0));
    play(t, {0x90, static_cast<std::uint8_t>(key), 100});
  }
  void up(double t, int key) { play(t, {0x80, static_cast<std::uint8_t>(key), 0}); }
  void pedal(double t, bool down) {
    play(t, {0xB0, 64, static_cast<std::uint8_t>(down ? 127 : 0)});
  }
  // The pitch wheel at cents (its range is two semitones).
  void wheel(double t, int cents) {
    const int value = 8192 + cents * 8192 / 200;
    play(t, {0xE0, static_cast<std::uint8_t>(value & 0x7F), static_cast<std::uint8_t>(value >> 7)});
    if (per_note_) synth_.expect_sounding_shift(cents - wheel_);
    wheel_ = cents;
  }
  void maqam(double t, const std::string& name) {
    EXPECT_TRUE(fix_.engine->set_maqam(name));
    flats_ = name == "rast"                      ? std::set<int>{4, 11}
             : name == "bayat" || name == "saba" ? std::set<int>{4}
                                                 : std::set<int>{};
    own_ = false;
    deliver(t);
  }
  // One of the player's own, saved from the window and put in use.
  void own_maqam(double t, const std::string& name, const std::set<int>& flats,
                 const std::array<double, 12>& natural, const std::array<double, 12>& flat) {
    const nlohmann::json record = {{"name", name},
                                   {"flats", std::vector<int>(flats.begin(), flats.end())},
                                   {"natural", natural},
                                   {"flat", flat}};
    EXPECT_TRUE(fix_.engine->save_maqam(record));
    EXPECT_TRUE(fix_.engine->set_maqam(name));
    flats_ = flats;
    own_natural_ = natural;
    own_flat_ = flat;
    own_ = true;
    deliver(t);
  }
  // A phone's burst, a second after anything before it: these pitch classes
  // alone are flagged.
  void phone_flags(double t, const std::set<int>& classes) {
    fix_.clock->advance(std::chrono::seconds(1));
    for (const int pc : classes) {
      fix_.engine->handle_phone_message(
          testing::Bytes{0xB0, 20, static_cast<std::uint8_t>(2 * pc)});
    }
    flats_ = classes;
    deliver(t);
  }
  void transpose(double t, int delta) {
    fix_.engine->nudge_transpose(delta);
    transpose_ += delta;
    deliver(t);
  }
  void depth(double t, int cents) {
    EXPECT_TRUE(fix_.engine->set_flat_depth(cents));
    depth_ = cents;
    deliver(t);
  }
  void mode(double t, const std::string& name) {
    EXPECT_TRUE(fix_.engine->set_output_mode(name));
    per_note_ = name != "single";
    deliver(t);
  }
  void end(double t) { synth_.advance(t); }
  // Another instrument takes the synth's place: it hears only what is sent
  // from here on, with none of the set-up sent so far.
  void replace_synth(ReceivingSynth::Options receiver) {
    synth_ = ReceivingSynth(receiver);
    delivered_ = fix_.port->messages().size();
  }

  ReceivingSynth& synth() { return synth_; }

 private:
  void play(double t, testing::Bytes message) {
    fix_.play(message);
    deliver(t);
  }
  void deliver(double t) {
    const auto sent = fix_.port->messages();
    for (; delivered_ < sent.size(); ++delivered_) synth_.receive(t, sent[delivered_]);
    synth_.advance(t);
  }

  EngineFixture fix_;
  ReceivingSynth synth_;
  std::size_t delivered_ = 0;
  std::set<int> flats_;
  bool own_ = false;  // one of the player's own maqams is in use
  std::array<double, 12> own_natural_{};
  std::array<double, 12> own_flat_{};
  int transpose_ = 0;
  int depth_ = 50;
  int wheel_ = 0;
  bool per_note_ = false;
};

struct Passage {
  const char* name;
  std::function<void(Player&)> play;
};

// C major scale keys from middle C; E and B are quarter-flat in rast.
constexpr int SCALE[] = {60, 62, 64, 65, 67, 69, 71, 72};

// A player's own rast: E and B apart (-58, -44), F# flagged half-sharp
// (+30), E-flat and B-flat of the descent a little low, G a tenth of a cent
// off, and flat offsets on D and A for a phone to flag.
void cairo_rast(Player& p, double t) {
  p.own_maqam(t, "Cairo rast", {4, 6, 11}, {0, 0, 0, -9, 0, 0, 0, 12.3, 0, 0, -10, 0},
              {0, 0, -58.3, 0, -58, 0, 30, 0, 0, -15.5, 0, -44});
}

const Passage PASSAGES[] = {
    {"legato_up_and_down_an_octave",
     [](Player& p) {
       // Each note starts 40 ms before the one before it ends.
       double t = 0;
       int previous = -1;
       auto step = [&](int key) {
         p.down(t, key);
         if (previous >= 0) p.up(t + 40, previous);
         previous = key;
         t += 300;
       };
       for (int key : SCALE) step(key);
       for (int i = 6; i >= 0; --i) step(SCALE[i]);
       p.up(t, previous);
       p.end(t + 100);
     }},
    {"chords_mixing_flat_and_natural_notes",
     [](Player& p) {
       const std::vector<std::vector<int>> chords = {
           {60, 64, 67}, {62, 65, 69}, {64, 67, 71}, {59, 62, 65}, {48, 60, 64, 71, 76}};
       double t = 0;
       for (const auto& chord : chords) {
         for (int key : chord) p.down(t, key);
         t += 500;
         for (int key : chord) p.up(t, key);
         t += 10;
       }
       p.end(t + 100);
     }},
    {"natural_notes_over_sustained_flat_tails",
     [](Player& p) {
       p.pedal(0, true);
       p.down(0, 64);
       p.up(200, 64);  // E sounds on under the pedal
       p.down(300, 65);
       p.up(500, 65);
       p.down(600, 60);
       p.down(700, 71);
       p.up(900, 60);
       p.up(950, 71);
       p.pedal(1200, false);
       p.down(1300, 64);  // the same key again once the pedal is up
       p.up(1500, 64);
       p.end(1600);
     }},
    {"the_players_wheel_on_top_of_the_tuning",
     [](Player& p) {
       p.down(0, 64);
       p.down(100, 67);
       p.wheel(200, 100);
       p.down(300, 71);  // played with the wheel up
       p.wheel(400, -50);
       p.up(500, 64);
       p.wheel(600, 0);
       p.up(700, 67);
       p.up(700, 71);
       p.end(800);
     }},
    {"transposed_flats_follow_the_key_pressed",
     [](Player& p) {
       p.transpose(0, 3);
       p.down(10, 64);  // E pressed, G played: flat
       p.down(20, 67);  // G pressed, A# played: natural
       p.transpose(100, -5);
       p.down(110, 71);  // B pressed, F# played: flat
       p.up(300, 64);
       p.up(300, 67);
       p.up(300, 71);
       p.down(400, 64);  // E pressed, D played
       p.up(500, 64);
       p.end(600);
     }},
    {"more_notes_than_member_channels",
     [](Player& p) {
       // Twenty keys held, then nine let go under the pedal and seven more.
       double t = 0;
       for (int key = 40; key < 60; ++key) p.down(t += 20, key);
       p.pedal(t += 20, true);
       for (int key = 40; key < 49; ++key) p.up(t += 20, key);
       for (int key = 60; key < 67; ++key) p.down(t += 20, key);
       p.pedal(t += 100, false);
       for (int key = 49; key < 67; ++key) p.up(t += 20, key);
       p.end(t + 100);
     }},
    {"maqam_transpose_and_depth_change_while_notes_sound",
     [](Player& p) {
       p.pedal(0, true);
       p.down(0, 64);  // E flat, held
       p.down(0, 71);
       p.up(100, 71);  // B flat, under the pedal
       p.maqam(200, "hijaz");
       p.down(300, 76);  // E an octave up: natural now
       p.down(300, 59);  // B below: natural now
       p.transpose(400, 2);
       p.depth(450, 30);
       p.maqam(500, "bayat");
       p.down(600, 52);  // E, flat by 30 cents, played as F#
       p.up(800, 64);
       p.up(800, 76);
       p.up(800, 59);
       p.up(800, 52);
       p.pedal(900, false);
       p.down(1000, 64);  // E again, as F#, 30 cents flat
       p.up(1100, 64);
       p.end(1200);
     }},
    {"an_own_maqam_with_offsets_of_its_own",
     [](Player& p) {
       cairo_rast(p, 0);
       // Legato up and down, through the flagged and the low notes.
       double t = 10;
       int previous = -1;
       const int keys[] = {60, 62, 63, 64, 66, 67, 70, 71, 72, 71, 70, 67, 66, 64, 63, 60};
       for (const int key : keys) {
         p.down(t, key);
         if (previous >= 0) p.up(t + 40, previous);
         previous = key;
         t += 300;
       }
       p.up(t, previous);
       // A chord of every kind of offset.
       for (const int key : {52, 64, 66, 67, 71, 75}) p.down(t += 10, key);
       for (const int key : {52, 64, 66, 67, 71, 75}) p.up(t + 500, key);
       // The phone flags D and A instead: they take the maqam's flat row,
       // E goes natural; the notes sounding keep their pitch.
       p.down(t += 600, 64);
       p.phone_flags(t += 100, {2, 9});
       p.down(t += 100, 62);
       p.down(t += 100, 69);
       p.down(t += 100, 76);
       for (const int key : {64, 62, 69, 76}) p.up(t + 300, key);
       p.end(t + 400);
     }},
};

struct Receiver {
  const char* name;
  ReceivingSynth::Options options;
};

ReceivingSynth::Options reading(ReceivingSynth::TuningUse tuning, ReceivingSynth::RpnReading rpn) {
  ReceivingSynth::Options o;
  o.tuning_use = tuning;
  o.rpn_reading = rpn;
  return o;
}

const Receiver RECEIVERS[] = {
    {"standard", {}},
    {"tuning_once_selected",
     reading(ReceivingSynth::TuningUse::OnceSelected, ReceivingSynth::RpnReading::Standard)},
    {"juce_rpn_reading",
     reading(ReceivingSynth::TuningUse::Always, ReceivingSynth::RpnReading::Juce)},
};

struct ModeAndPassage {
  std::string mode;
  const Passage* passage;
  const Receiver* receiver;
};

class PerNoteModes : public ::testing::TestWithParam<ModeAndPassage> {};

TEST_P(PerNoteModes, EveryNoteStaysWithinACentOfItsPitchAndNothingIsLeftSounding) {
  Player p(GetParam().mode, GetParam().receiver->options);
  GetParam().passage->play(p);
  const auto check = p.synth().check_pitches(1.0);
  EXPECT_TRUE(check.passed()) << check.describe();
  EXPECT_THAT(p.synth().sounding(), ::testing::IsEmpty());
}

std::vector<ModeAndPassage> per_note_cases() {
  std::vector<ModeAndPassage> cases;
  for (const char* mode : {"mpe", "mts"}) {
    for (const Receiver& receiver : RECEIVERS) {
      for (const Passage& passage : PASSAGES) cases.push_back({mode, &passage, &receiver});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Passages, PerNoteModes, ::testing::ValuesIn(per_note_cases()),
                         [](const auto& info) {
                           return info.param.mode + "_" + info.param.receiver->name + "_" +
                                  info.param.passage->name;
                         });

// An instrument that missed the tuning sent so far (loaded after the set-up,
// or a recording of the port played from the middle) still plays every note
// in mts: each note-on carries its own entry. It takes program 0 without
// choosing it, as the tuning standard's receivers do.
TEST(Mts, AnInstrumentThatMissedTheEarlierTuningPlaysInTune) {
  Player p("mts");
  // Every E and B struck, so that their entries went out before.
  p.down(0, 64);
  p.down(0, 71);
  p.down(0, 52);
  p.up(100, 64);
  p.up(100, 71);
  p.up(100, 52);
  p.replace_synth({});
  PASSAGES[0].play(p);  // the legato scale
  const auto check = p.synth().check_pitches(1.0);
  EXPECT_TRUE(check.passed()) << check.describe();
}

// A mode switch in the middle of a passage, notes sounding and the pedal
// down: the old mode's notes end, the new mode's play in tune. (On the one
// channel only one note at a time: overlapping there is its known limit.)
TEST(PerNoteModeSwitch, NotesPlayedAcrossASwitchStayInTuneAndNoneIsStuck) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"mpe", "mts"}, {"mts", "mpe"}, {"single", "mpe"}, {"mts", "single"}}) {
    Player p(from);
    p.pedal(0, true);
    p.down(0, 64);
    if (from != "single") {
      p.down(0, 67);
      p.up(100, 67);
    }
    p.mode(200, to);
    p.down(300, 71);
    if (to != "single") p.down(300, 60);
    p.up(400, 64);  // its note was ended by the switch
    p.up(500, 71);
    if (to != "single") p.up(500, 60);
    p.pedal(600, false);
    p.end(700);
    const auto check = p.synth().check_pitches(1.0);
    EXPECT_TRUE(check.passed()) << from << " -> " << to << "\n" << check.describe();
    EXPECT_THAT(p.synth().sounding(), ::testing::IsEmpty()) << from << " -> " << to;
  }
}

// How close each mode carries a player's own offsets, as the synth hears
// them: single and mts to a twentieth of a cent (one note at a time in
// single), mpe within a member bend's step (48 semitones over 8192 steps).
TEST(OwnMaqamPassages, EveryNoteLandsOnItsOffsetWithinTheModesStep) {
  const std::pair<const char*, double> modes[] = {{"single", 0.05}, {"mpe", 0.3}, {"mts", 0.05}};
  for (const auto& [mode, tolerance] : modes) {
    Player p(mode);
    cairo_rast(p, 0);
    double t = 10;
    const auto note = [&](int key) {
      p.down(t, key);
      p.up(t + 250, key);
      t += 300;
    };
    for (int key = 48; key < 84; ++key) note(key);
    p.phone_flags(t, {2, 9});
    for (int key = 48; key < 84; ++key) note(key);
    p.end(t + 100);
    const auto check = p.synth().check_pitches(tolerance);
    EXPECT_TRUE(check.passed()) << mode << "\n" << check.describe();
    double worst = 0;
    for (const auto& v : check.voices) worst = std::max(worst, v.max_deviation_cents);
    std::cout << "own maqam, " << mode << ": worst error " << worst << " cents over "
              << check.voices.size() << " notes\n";
  }
}

// The one-channel mode keeps its known limit, which the model must see: a
// bend moves every note sounding on the channel. Without overlaps it is in
// tune; the count of notes off pitch per passage is printed for the record.
TEST(SingleChannelPassages, InTuneWithoutOverlapsAndOffPitchWhereNotesOverlap) {
  Player alone("single");
  for (int i = 0; i < 8; ++i) {
    alone.down(i * 300, SCALE[i]);
    alone.up(i * 300 + 250, SCALE[i]);
  }
  alone.end(2500);
  EXPECT_TRUE(alone.synth().check_pitches(1.0).passed());

  for (const Passage& passage : PASSAGES) {
    for (const char* mode : {"single", "mpe", "mts"}) {
      Player p(mode);
      passage.play(p);
      const auto check = p.synth().check_pitches(1.0);
      int off = 0;
      for (const auto& v : check.voices) off += v.off_ms > 0 ? 1 : 0;
      std::cout << "notes off pitch: " << mode << " " << passage.name << " " << off << " of "
                << check.voices.size() << "\n";
      if (std::string(passage.name) == "chords_mixing_flat_and_natural_notes" &&
          std::string(mode) == "single") {
        EXPECT_GT(off, 0) << "the model no longer sees one bend moving a whole chord";
      }
    }
  }
}

}  // namespace
}  // namespace kvd
