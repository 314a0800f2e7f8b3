// A real instrument behind the port: FluidSynth on the test's private JACK
// server, its audio recorded by our recorder, every note's pitch measured.
//
// Per output mode, with the maqam rast flags (E and B quarter-flat), the
// keyboard plays passages through Korvanda into FluidSynth while another
// reader stays connected to the port: a scale, chords of flat and natural
// notes (the per-note modes only), a flat note held while a natural one
// joins, and notes after the instrument was disconnected, reset and
// connected again; last, lone notes of a player's own maqam whose offsets
// are not the depth's (E -58, B -44, F# half-sharp at +30), and of a
// Turkish rast imported from a Scala file (53 commas to the octave). Each note is
// measured over one second of its steady sound against the same key played
// straight into FluidSynth unbent (its reference), so the soundfont's own
// tuning of a sample cancels out: the note is expected at reference x
// 2^(cents / 1200).
//
// What each mode promises: `mpe` and `mts` every note at its maqam pitch;
// `single` one bend for all that sounds, so a note sounds at the tuning of
// the last key pressed (a lone note at its maqam pitch, a held flat note
// moved to natural when a natural one joins). Every note is checked against
// that, within a cent; the table printed at the end counts the notes off
// their maqam pitch, row by row.
//
// Passages are laid out in the server's frames: a key's frame is where the
// keyboard wrote it, and the recorder's first frame maps it into the
// recording; no step waits on the clock, only on frames recorded. A step
// whose measured second a server xrun (or a cycle the recorder missed) fell
// into is played again (with the steps it hangs together with); a failure
// names the xruns it could not get away from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_under_test.hpp"
#include "instrument_harness.hpp"
#include "pitch_estimate.hpp"

namespace kvd {
namespace {

using testing::AudioRecorder;
using testing::Bytes;
using testing::EngineUnderTest;
using testing::eventually;
using testing::FluidSynthInstrument;
using testing::JackServer;
using testing::MidiPeer;
using testing::PeerMessage;
using Dir = MidiPeer::Direction;

// TimGM6mb's Drawbar Organ (GM program 17): a looped sample without
// vibrato, whose partials are octaves of its key only (a sub-octave, the
// key, two and four times), so chords without two notes of one pitch class
// leave each fundamental alone.
constexpr int ORGAN = 16;
constexpr std::uint8_t VELOCITY = 100;
constexpr double SETTLE_SECONDS = 0.2;  // the attack, before the measured second
constexpr double WINDOW_SECONDS = 1.0;
constexpr double GAP_SECONDS = 0.1;  // after the release: the organ's tail is shorter
constexpr double TOLERANCE_CENTS = 1.0;
constexpr double RECORD_SECONDS = 150;
constexpr int PLAYS = 3;  // steps spoiled by xruns are played this often at most
// A longer period than the other JACK tests' leaves every client more time
// in each cycle on a loaded machine; nothing here depends on it.
constexpr std::uint32_t PERIOD = 4096;
// Where a played note is looked for, around its key in equal temperament:
// from a quarter-flat and more below to past natural above.
constexpr double SEARCH_BELOW_CENTS = 110;
constexpr double SEARCH_ABOVE_CENTS = 60;
constexpr double REFERENCE_SEARCH_CENTS = 60;

bool quarter_flat(int key) { return key % 12 == 4 || key % 12 == 11; }  // rast: E and B

// The maqam a passage is played in.
enum class Tuning { Rast, CairoRast, TurkishRast };

// A player's own rast: E and B apart, F# flagged half-sharp.
const nlohmann::json CAIRO_RAST = {{"name", "Cairo rast"},
                                   {"flats", {4, 6, 11}},
                                   {"natural", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                   {"flat", {0, 0, 0, 0, -58, 0, 30, 0, 0, 0, 0, -44}}};

// Turkish rast on C in 53 commas to the octave (segah 17, evic 48), the
// chromatic notes on the nearest commas, as a Scala file in cents; imported
// with Scala's default mapping (degree 0 on key 60, A at 440 Hz).
constexpr int TURKISH_COMMAS[12] = {0, 4, 9, 13, 17, 22, 26, 31, 35, 40, 44, 48};
std::string turkish_rast_scl() {
  std::ostringstream scl;
  scl << "! turkish_rast.scl\n!\nTurkish rast, 53 commas to the octave\n 12\n!\n";
  scl.precision(6);
  for (int pc = 1; pc < 12; ++pc) scl << std::fixed << TURKISH_COMMAS[pc] * 1200.0 / 53 << '\n';
  scl << " 2/1\n";
  return scl.str();
}
// Where the import puts a pitch class: its distance from 12-TET once A
// (degree 9, 40 commas) sounds at 440 Hz, which lowers every degree by what
// 40 commas hold over 900 cents; to the tenth of a cent a maqam holds.
double turkish_cents(int pc) {
  const auto cents = [](int commas) { return commas * 1200.0 / 53; };
  const double a_above_12tet = cents(TURKISH_COMMAS[9]) - 900;
  return std::round((cents(TURKISH_COMMAS[pc]) - 100.0 * pc - a_above_12tet) * 10) / 10;
}

double maqam_cents(int key, Tuning tuning) {
  const int pc = key % 12;
  switch (tuning) {
    case Tuning::CairoRast: {
      const nlohmann::json& flats = CAIRO_RAST["flats"];
      const bool flagged = std::find(flats.begin(), flats.end(), pc) != flats.end();
      return CAIRO_RAST[flagged ? "flat" : "natural"][pc].get<double>();
    }
    case Tuning::TurkishRast:
      return turkish_cents(pc);
    case Tuning::Rast:
      break;
  }
  return quarter_flat(key) ? -50 : 0;
}

// Where FluidSynth plays an offset Korvanda sends in a mode, before it
// truncates the pitch: a tuning entry as sent (in 16384ths of a semitone),
// a bend as sent (8191 steps to the range) but read on a range 127/128 of
// the one set (the SoundFont pitch-wheel modulator's 12700 cents over a
// sensitivity counted in 128ths). It then plays every pitch truncated to the
// whole cent below (its cents-to-hertz table), while a key played unbent,
// the reference, is a whole cent already (a soundfont tunes in cents): a
// note lands up to a cent below this, never above. (The depth's -50 lands
// within a cent of -50 all the same.) A player's own offsets are checked
// against this.
double fluidsynth_pitch(double cents, const std::string& mode) {
  if (mode == "mts") return std::round(cents * 16384 / 100) * 100 / 16384;
  const double range = mode == "mpe" ? 48 : 2;
  return std::round(8191 * cents / (range * 100)) / 8192 * range * 12700 / 128;
}
constexpr double SLACK_CENTS = 0.05;  // the measurement's own, either side

double equal_tempered_hz(int key) { return 440 * std::pow(2.0, (key - 69) / 12.0); }
double shifted(double hz, double cents) { return hz * std::pow(2.0, cents / 1200); }

// One step of a passage: keys pressed together at its start, measured over
// one second of what sounds, then keys released together.
struct Step {
  std::vector<int> press;
  std::vector<int> release;
};

struct Passage {
  const char* row;
  std::vector<Step> steps;
  // Each step releases what it pressed, so that one spoiled by an xrun can be
  // played again alone; otherwise the whole passage is.
  bool steps_alone = true;
  bool single_too = true;  // chords are left out in single: one bend cannot tune them
  bool reconnect_first = false;
  Tuning tuning = Tuning::Rast;  // the maqam in use
};

std::vector<Passage> passages() {
  std::vector<Step> scale;
  for (int key : {60, 62, 64, 65, 67, 69, 71, 72}) scale.push_back({{key}, {key}});
  return {
      {"a scale", scale},
      {"b chords",
       {{{60, 64, 67}, {60, 64, 67}}, {{62, 65, 71}, {62, 65, 71}}, {{64, 67, 71}, {64, 67, 71}}},
       true,
       false},
      {"c flat held, natural joins", {{{64}, {}}, {{67}, {64, 67}}}, false},
      {"d instrument reset, reconnected",
       {{{64}, {64}}, {{60}, {60}}, {{71}, {71}}},
       true,
       true,
       true},
      {"e own maqam -58/-44/+30",
       {{{64}, {64}}, {{71}, {71}}, {{66}, {66}}, {{60}, {60}}},
       true,
       true,
       false,
       Tuning::CairoRast},
      {"f Turkish rast from Scala",
       {{{64}, {64}}, {{71}, {71}}, {{61}, {61}}, {{62}, {62}}, {{66}, {66}}, {{69}, {69}}},
       true,
       true,
       false,
       Tuning::TurkishRast},
  };
}

// The keys played straight into the instrument, unbent on channel 1: no two
// of one pitch class in a chord.
const std::vector<Step> REFERENCE_STEPS = {
    {{60, 62, 64, 65, 67, 69, 71}, {60, 62, 64, 65, 67, 69, 71}}, {{61, 66, 72}, {61, 66, 72}}};

// One note measured over one step's second.
struct Note {
  std::string row;
  int step = 0;
  int key = 0;
  double maqam = 0;             // its maqam pitch, cents from its key
  double promised = 0;          // what the mode promises for it
  double expected = 0;          // where the instrument is to play it,
  double tolerance = 0;         // within this either way
  std::size_t from = 0;         // the measured second, in the recording's samples
  std::optional<double> cents;  // measured, from its reference
};

// Runs one of JACK's command-line tools; true when it exited 0.
bool jack_tool(const std::vector<std::string>& argv) {
  testing::ChildProcess tool(argv);
  const int status = tool.wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FluidSynthTuning : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { server.start(); }

  // The recording's sample at a frame of the server's.
  std::size_t sample_at(std::uint32_t frame) const {
    return static_cast<std::uint32_t>(frame - first_frame_);
  }
  std::size_t seconds(double s) const { return static_cast<std::size_t>(s * recorder->rate()); }

  // Waits until the recording holds sample `count`.
  bool recorded_past(std::size_t count) {
    return eventually([&] { return recorder->where().count > count; }, std::chrono::seconds(30));
  }

  // Plays the messages at once on the peer and returns the frame they went
  // out at (nothing if the peer did not send them).
  std::optional<std::uint32_t> play_now(MidiPeer& peer, const std::vector<Bytes>& messages) {
    const std::size_t before = peer.messages().size();
    for (const Bytes& m : messages) peer.send(m);
    if (!eventually([&] { return peer.messages().size() >= before + messages.size(); })) {
      return std::nullopt;
    }
    const PeerMessage first = peer.messages()[before];
    return first.frame + first.at;
  }

  // Plays one step on the peer; the first sample of its measured second.
  std::optional<std::size_t> play_step(MidiPeer& peer, const Step& step) {
    std::vector<Bytes> on;
    for (int key : step.press) on.push_back({0x90, static_cast<std::uint8_t>(key), VELOCITY});
    const auto pressed = play_now(peer, on);
    if (!pressed) return std::nullopt;
    const std::size_t from = sample_at(*pressed) + seconds(SETTLE_SECONDS);
    if (!recorded_past(from + seconds(WINDOW_SECONDS))) return std::nullopt;
    if (!step.release.empty()) {
      std::vector<Bytes> off;
      for (int key : step.release) off.push_back({0x80, static_cast<std::uint8_t>(key), 0});
      const auto released = play_now(peer, off);
      if (!released || !recorded_past(sample_at(*released) + seconds(GAP_SECONDS))) {
        return std::nullopt;
      }
    }
    return from;
  }

  // Xruns and cycles the recorder missed since `before` that touched one of
  // the measured seconds (from the first sample of each): a description,
  // empty for none. Past the recorder's list, any at all counts.
  std::string spoiled(const AudioRecorder::Where& before, const std::vector<std::size_t>& starts) {
    const AudioRecorder::Where now = recorder->where();
    std::ostringstream out;
    // An xrun's frame is the server's when the recorder heard of it, on a
    // thread of normal priority: it may come well after the cycle it spoiled.
    const std::size_t early = seconds(0.1);
    const std::size_t late = seconds(0.6);
    const auto in_a_second = [&](std::uint32_t frame) {
      const std::size_t at = sample_at(frame);
      return std::any_of(starts.begin(), starts.end(), [&](std::size_t from) {
        return at + early >= from && at <= from + seconds(WINDOW_SECONDS) + late;
      });
    };
    const auto list = [&](const char* what, const std::vector<std::uint32_t>& then,
                          const std::vector<std::uint32_t>& frames, bool more) {
      for (std::size_t i = then.size(); i < frames.size(); ++i) {
        if (in_a_second(frames[i])) {
          out << what << " at " << static_cast<double>(sample_at(frames[i])) / recorder->rate()
              << " s; ";
        }
      }
      if (more && frames.size() >= 32) out << "more " << what << "s than the recorder lists; ";
    };
    list("missed cycle", before.missed_frames, now.missed_frames, now.missed > before.missed);
    list("xrun", before.xrun_frames, now.xrun_frames, now.xruns > before.xruns);
    return out.str();
  }

  // Plays the steps until they were recorded without an xrun in a measured
  // second (PLAYS times at most), `before` run ahead of each play. The first
  // sample of each step's second; a description of what spoiled every play
  // in `trouble`; nothing if a step could not be played at all.
  std::optional<std::vector<std::size_t>> play_clean(MidiPeer& peer, const std::vector<Step>& steps,
                                                     const std::function<bool()>& before,
                                                     std::string& trouble) {
    std::vector<std::size_t> starts;
    for (int play = 0; play < PLAYS; ++play) {
      if (!before()) return std::nullopt;
      const AudioRecorder::Where at_start = recorder->where();
      starts.clear();
      for (const Step& step : steps) {
        const auto from = play_step(peer, step);
        if (!from) return std::nullopt;
        starts.push_back(*from);
      }
      const std::string spoilt = spoiled(at_start, starts);
      if (spoilt.empty()) return starts;
      trouble += "play " + std::to_string(play + 1) + ": " + spoilt;
      std::cout << "[ xrun     ] played again after " << spoilt << '\n';
    }
    return starts;  // measured all the same; the failure message says why it may be off
  }

  JackServer server{PERIOD};
  std::unique_ptr<AudioRecorder> recorder;
  std::uint32_t first_frame_ = 0;
};

// What single promises: one bend on channel 1 for every sounding note, set
// by the last key pressed.
double single_promise(int last_pressed, Tuning tuning) { return maqam_cents(last_pressed, tuning); }

TEST_P(FluidSynthTuning, EveryNoteSoundsWhereItsModePromises) {
  const std::string mode = GetParam();
  const bool single = mode == "single";

  FluidSynthInstrument instrument("Instrument", KVD_SOUNDFONT);
  ASSERT_TRUE(instrument.select_everywhere(ORGAN));
  recorder = std::make_unique<AudioRecorder>("Recorder", RECORD_SECONDS);
  ASSERT_TRUE(recorder->connect_from(instrument.left()));
  ASSERT_TRUE(recorder->connect_from(instrument.right()));
  ASSERT_TRUE(eventually([&] { return recorder->where().count > 0; }));
  first_frame_ = recorder->where().first_frame;
  // A connection made now carries MIDI from a later cycle on: a few cycles.
  const auto settle_connection = [&] {
    return recorded_past(recorder->where().count + 4 * PERIOD);
  };

  // The references: every key played straight into the instrument.
  MidiPeer reference("Reference", "out", Dir::Out);
  ASSERT_TRUE(jack_tool({"jack_connect", "Reference:out", instrument.midi_in()}));
  std::string trouble;
  const auto reference_starts = play_clean(reference, REFERENCE_STEPS, settle_connection, trouble);
  ASSERT_TRUE(reference_starts.has_value()) << "the references could not be played";

  // Korvanda, with another reader (the DAW peer) on its port and the
  // instrument connected before the output mode's set-up goes out.
  MidiPeer daw("DAW", "in", Dir::In);
  MidiPeer keyboard("Yamaha P-125", "midi_out", Dir::Device);
  EngineUnderTest engine(daw, EngineUnderTest::Setup::Held);
  ASSERT_TRUE(engine.engine->set_output_mode(mode));
  ASSERT_TRUE(engine.engine->set_maqam("rast"));
  ASSERT_TRUE(eventually([&] { return !daw.messages().empty(); }))
      << "the port did not come up";  // the driver's probe reached the DAW
  ASSERT_TRUE(jack_tool({"jack_connect", "Korvanda:Korvanda", instrument.midi_in()}));
  ASSERT_TRUE(settle_connection());
  engine.release_setup();
  ASSERT_TRUE(eventually([&] { return engine.status().keyboard == "Yamaha P-125:midi_out"; }));
  // A message each mode passes to channel 1 unchanged, heard by nothing.
  const Bytes probe = single ? testing::KEYBOARD_PROBE : Bytes{0xE0, 0x00, 0x40};
  ASSERT_TRUE(testing::keyboard_reaches(keyboard, daw, probe));

  // Disconnects the instrument, resets it (which also resets its bend
  // ranges and tunings chosen), chooses the organ again and connects it
  // again. A set-up sent for the new connection reaches the other reader
  // too; it is waited for a while (the port worker looks for new readers
  // every EngineUnderTest::INTERVAL), not required: whether it came is
  // printed with the table, and the notes tell what the instrument made of it.
  std::vector<std::string> setup_again;
  const auto reconnect = [&]() -> bool {
    if (!jack_tool({"jack_disconnect", "Korvanda:Korvanda", instrument.midi_in()})) return false;
    if (!instrument.shell({"reset"}) || !instrument.select_everywhere(ORGAN)) return false;
    const std::size_t heard = daw.messages().size();
    if (!jack_tool({"jack_connect", "Korvanda:Korvanda", instrument.midi_in()})) return false;
    const bool came =
        eventually([&] { return daw.messages().size() > heard; }, 15 * EngineUnderTest::INTERVAL);
    setup_again.push_back(came ? "yes" : "no");
    return settle_connection();  // the set-up, sent in one go, has reached the instrument
  };

  std::vector<Note> notes;
  const auto nothing_first = [] { return true; };
  for (const Passage& passage : passages()) {
    if (single && !passage.single_too) continue;
    if (passage.reconnect_first) {
      ASSERT_TRUE(reconnect()) << "the instrument was not reconnected";
    }
    if (passage.tuning == Tuning::CairoRast) {
      ASSERT_TRUE(engine.engine->save_maqam(CAIRO_RAST));
      ASSERT_TRUE(engine.engine->set_maqam("Cairo rast"));
    }
    if (passage.tuning == Tuning::TurkishRast) {
      ASSERT_TRUE(engine.engine->import_scala("Turkish rast", turkish_rast_scl(), std::nullopt));
      ASSERT_TRUE(engine.engine->set_maqam("Turkish rast"));
    }
    std::vector<std::size_t> starts;
    if (passage.steps_alone) {
      for (const Step& step : passage.steps) {
        const auto start = play_clean(keyboard, {step}, nothing_first, trouble);
        ASSERT_TRUE(start.has_value()) << passage.row << ": could not be played";
        starts.push_back(start->front());
      }
    } else {
      const auto all = play_clean(keyboard, passage.steps, nothing_first, trouble);
      ASSERT_TRUE(all.has_value()) << passage.row << ": could not be played";
      starts = *all;
    }
    std::vector<int> sounding;
    for (std::size_t s = 0; s < passage.steps.size(); ++s) {
      const Step& step = passage.steps[s];
      sounding.insert(sounding.end(), step.press.begin(), step.press.end());
      for (int key : sounding) {
        Note n;
        n.row = passage.row;
        n.step = static_cast<int>(s) + 1;
        n.key = key;
        n.maqam = maqam_cents(key, passage.tuning);
        n.promised = single ? single_promise(step.press.back(), passage.tuning) : n.maqam;
        n.expected = n.promised;
        n.tolerance = TOLERANCE_CENTS;
        if (passage.tuning != Tuning::Rast) {
          // From a cent below where FluidSynth puts it to where it puts it.
          n.expected = fluidsynth_pitch(n.promised, mode) - 0.5;
          n.tolerance = 0.5 + SLACK_CENTS;
        }
        n.from = starts[s];
        notes.push_back(n);
      }
      for (int key : step.release) std::erase(sounding, key);
    }
  }
  const AudioRecorder::Where health = recorder->where();
  const std::vector<float> recording =
      recorder->samples("/tmp/kvd-instrument-" + std::to_string(::getpid()) + "-" + mode + ".f32");
  std::remove(("/tmp/kvd-instrument-" + std::to_string(::getpid()) + "-" + mode + ".f32").c_str());
  const auto second_from = [&](std::size_t from) {
    return std::span<const float>(recording).subspan(from, seconds(WINDOW_SECONDS));
  };

  std::map<int, double> reference_hz;
  for (std::size_t s = 0; s < REFERENCE_STEPS.size(); ++s) {
    for (int key : REFERENCE_STEPS[s].press) {
      const double nominal = equal_tempered_hz(key);
      const auto found = testing::strongest_partial(
          second_from((*reference_starts)[s]), recorder->rate(),
          shifted(nominal, -REFERENCE_SEARCH_CENTS), shifted(nominal, REFERENCE_SEARCH_CENTS));
      ASSERT_TRUE(found.has_value()) << "no reference tone for key " << key;
      reference_hz[key] = found->hz;
    }
  }
  for (Note& n : notes) {
    const double nominal = equal_tempered_hz(n.key);
    const auto found = testing::strongest_partial(second_from(n.from), recorder->rate(),
                                                  shifted(nominal, -SEARCH_BELOW_CENTS),
                                                  shifted(nominal, SEARCH_ABOVE_CENTS));
    if (found) n.cents = testing::cents_between(found->hz, reference_hz.at(n.key));
  }
  // Each half of a note's second on its own, for a failure message: a pitch
  // that moved within the second (a glitch in the recording, or a bend that
  // came late) shows as two different halves.
  const auto halves = [&](const Note& n) {
    const double nominal = equal_tempered_hz(n.key);
    std::ostringstream out;
    for (std::size_t half = 0; half < 2; ++half) {
      const auto found = testing::strongest_partial(
          std::span<const float>(recording).subspan(n.from + half * seconds(WINDOW_SECONDS / 2),
                                                    seconds(WINDOW_SECONDS / 2)),
          recorder->rate(), shifted(nominal, -SEARCH_BELOW_CENTS),
          shifted(nominal, SEARCH_ABOVE_CENTS));
      out << (half == 0 ? "halves " : " and ");
      if (found) {
        out << testing::cents_between(found->hz, reference_hz.at(n.key));
      } else {
        out << "none";
      }
    }
    return out.str();
  };

  // The table: notes off their maqam pitch, by row.
  std::ostringstream table;
  table << "mode " << mode << " (FluidSynth "
        << "TimGM6mb program " << ORGAN + 1 << "): notes more than " << TOLERANCE_CENTS
        << " cent off their maqam pitch\n";
  table << "  row                                notes  off  largest |error| (cents)\n";
  std::map<std::string, std::vector<const Note*>> by_row;
  for (const Note& n : notes) by_row[n.row].push_back(&n);
  int off_in_all = 0;
  for (const auto& [row, row_notes] : by_row) {
    int off = 0;
    double largest = 0;
    for (const Note* n : row_notes) {
      const double error = n->cents ? std::abs(*n->cents - n->maqam) : INFINITY;
      if (error > TOLERANCE_CENTS) ++off;
      largest = std::max(largest, error);
    }
    off_in_all += off;
    char line[160];
    std::snprintf(line, sizeof line, "  %-34s %5zu %4d  %.2f\n", row.c_str(), row_notes.size(), off,
                  largest);
    table << line;
  }
  table << "  in all: " << off_in_all << " of " << notes.size() << " off";
  if (!setup_again.empty()) {
    table << "; set-up heard again after the reconnection: "
          << ::testing::PrintToString(setup_again);
  }
  table << "; server xruns " << health.xruns << ", recorder cycles missed " << health.missed
        << "\n";
  std::cout << table.str() << std::flush;
  RecordProperty("notes_off_maqam", off_in_all);
  RecordProperty("notes", static_cast<int>(notes.size()));

  for (const Note& n : notes) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "    %-34s step %d key %d: %+8.2f cents (maqam %+.1f, %s %+.1f)\n", n.row.c_str(),
                  n.step, n.key, n.cents.value_or(NAN), n.maqam,
                  single ? "single promises" : "promised", n.promised);
    std::cout << line;
  }
  std::cout << std::flush;

  for (const Note& n : notes) {
    std::ostringstream what;
    what << mode << ", " << n.row << ", step " << n.step << ", key " << n.key << " (maqam "
         << n.maqam << " cents, promised " << n.promised << ", expected " << n.expected << " +- "
         << n.tolerance << ")";
    if (!n.cents) {
      ADD_FAILURE() << what.str() << ": no tone between " << -SEARCH_BELOW_CENTS << " and +"
                    << SEARCH_ABOVE_CENTS << " cents of the key" << (trouble.empty() ? "" : "; ")
                    << trouble;
      continue;
    }
    EXPECT_NEAR(*n.cents, n.expected, n.tolerance)
        << what.str() << ": measured " << *n.cents << " cents from its reference (" << halves(n)
        << ")" << (trouble.empty() ? "" : "; xruns: " + trouble);
  }
}

INSTANTIATE_TEST_SUITE_P(OutputModes, FluidSynthTuning, ::testing::Values("single", "mpe", "mts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kvd
