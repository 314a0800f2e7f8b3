#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "jack_harness.hpp"

namespace kvd::testing {

// FluidSynth as the instrument at the far end of the port: a JACK client (MIDI
// in, audio out, under one client name) on the test's server, steered through
// its command shell on stdin. Reverb and chorus are off, so that a note's
// sound is its sample alone; the server's rate is its own. Ended with "quit"
// when the object goes (and by its id if that does not end it).
class FluidSynthInstrument {
 public:
  FluidSynthInstrument(const std::string& client, const std::string& soundfont)
      : client_(client),
        process_({"fluidsynth",
                  "-a",
                  "jack",
                  "-m",
                  "jack",
                  "-r",
                  "48000",
                  "-R",
                  "0",
                  "-C",
                  "0",
                  "-o",
                  "audio.jack.id=" + client,
                  "-o",
                  "midi.jack.id=" + client,
                  "-o",
                  "audio.jack.autoconnect=0",
                  "-o",
                  "midi.autoconnect=0",
                  soundfont}) {
    if (!shell({})) throw std::runtime_error("FluidSynth's shell did not answer");
  }
  ~FluidSynthInstrument() {
    try {
      process_.write_line("quit");
      (void)process_.read_line("cheers", std::chrono::seconds(5));
    } catch (...) {
      // Gone already: the destructor of the process reaps it.
    }
  }
  FluidSynthInstrument(const FluidSynthInstrument&) = delete;
  FluidSynthInstrument& operator=(const FluidSynthInstrument&) = delete;

  // Runs the commands and waits until the shell has run them all (it runs
  // them in order, and answers the echo that follows them last).
  bool shell(const std::vector<std::string>& commands) {
    for (const auto& c : commands) process_.write_line(c);
    const std::string mark = "kvd-done-" + std::to_string(++marks_);
    process_.write_line("echo " + mark);
    return process_.read_line(mark, std::chrono::seconds(20)).has_value();
  }
  // The preset bank 0, program `program` of the first soundfont on every
  // channel, channel 10 as well (drums until told otherwise).
  bool select_everywhere(int program) {
    std::vector<std::string> commands;
    for (int channel = 0; channel < 16; ++channel) {
      commands.push_back("select " + std::to_string(channel) + " 1 0 " + std::to_string(program));
    }
    return shell(commands);
  }

  std::string midi_in() const { return client_ + ":midi_00"; }
  std::string left() const { return client_ + ":left"; }
  std::string right() const { return client_ + ":right"; }

 private:
  std::string client_;
  ChildProcess process_;
  int marks_ = 0;
};

// Our audio recorder (audio_recorder), a JACK client in a process of its own.
class AudioRecorder {
 public:
  // Where the recording stands; frames are the server's frame counter.
  struct Where {
    std::uint32_t first_frame = 0;             // the frame of sample 0
    std::size_t count = 0;                     // samples recorded so far
    std::uint64_t missed = 0;                  // cycles the recorder did not run
    std::vector<std::uint32_t> missed_frames;  // where runs of them began
    std::uint64_t xruns = 0;                   // reported by the server
    std::vector<std::uint32_t> xrun_frames;
  };

  AudioRecorder(const std::string& client, double seconds)
      : process_({KVD_AUDIO_RECORDER, client, std::to_string(seconds)}) {
    const auto ready = process_.read_line("ready ", std::chrono::seconds(20));
    if (!ready) throw std::runtime_error("the audio recorder did not come up");
    rate_ = std::stod(*ready);
  }

  // Ends the recorder by the end of its input, so that it leaves the server
  // as a client does (a killed client keeps the server busy until it notices).
  ~AudioRecorder() {
    process_.close_input();
    (void)process_.read_line("the end of its output", std::chrono::seconds(5));
  }
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  bool connect_from(const std::string& source) {
    process_.write_line("connect " + source);
    return process_.read_line("connected ", std::chrono::seconds(20)) == "1";
  }

  Where where() {
    process_.write_line("where");
    const auto line = process_.read_line("at ", std::chrono::seconds(20));
    if (!line) throw std::runtime_error("the audio recorder did not answer");
    std::istringstream in(*line);
    Where w;
    std::size_t runs = 0;
    in >> w.first_frame >> w.count >> w.missed >> runs;
    w.missed_frames.resize(runs);
    for (auto& f : w.missed_frames) in >> f;
    in >> w.xruns;
    for (std::uint32_t f; in >> f;) w.xrun_frames.push_back(f);
    return w;
  }

  // Everything recorded so far, through a file at path.
  std::vector<float> samples(const std::string& path) {
    process_.write_line("save " + path);
    const auto saved = process_.read_line("saved ", std::chrono::seconds(20));
    if (!saved) throw std::runtime_error("the audio recorder saved nothing");
    std::vector<float> out(std::stoul(*saved));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()),
            static_cast<std::streamsize>(out.size() * sizeof(float)));
    if (!in) throw std::runtime_error("cannot read the recording back");
    return out;
  }

  double rate() const { return rate_; }

 private:
  ChildProcess process_;
  double rate_ = 0;
};

}  // namespace kvd::testing
