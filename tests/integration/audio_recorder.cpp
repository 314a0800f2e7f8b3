// A JACK audio client in a process of its own that records what reaches its
// input, for the tests that listen to an instrument. Whatever is connected
// to its one input port is mixed there by JACK (an instrument's left and
// right, say).
//
//   audio_recorder CLIENT SECONDS
// Records at most SECONDS of the server's rate, from its first cycle on;
// each cycle's frames go where the server's frame counter puts them, so a
// cycle it missed stays silent and is counted.
// stdin:  "connect SOURCE"  connect SOURCE to the input; answers "connected 1|0"
//         "where"           answers "at FIRST COUNT MISSED RUNS [FRAME...] XRUNS
//                           [FRAME...]": FIRST the server's frame of sample 0,
//                           COUNT the samples recorded so far, MISSED the
//                           cycles this client did not run, RUNS how many
//                           runs of them, then the server's frame where each
//                           began (the first 32), XRUNS the over- and
//                           underruns the server reported, then the server's
//                           frame at each (the first 32)
//         "save PATH"       writes the COUNT samples so far as 32-bit floats
//                           in the machine's order; answers "saved COUNT"
// stdout: "ready RATE" once active.
#include <jack/jack.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

jack_client_t* client = nullptr;
jack_port_t* input = nullptr;
std::vector<float> samples;  // sized once, before the process thread runs
std::atomic<bool> started{false};
std::atomic<jack_nframes_t> first_frame{0};
std::atomic<std::size_t> recorded{0};  // samples [0, recorded) are written
std::atomic<std::uint64_t> missed{0};
// Where the first 32 runs of missed cycles began, in the server's frames.
std::array<std::atomic<jack_nframes_t>, 32> missed_at{};
std::atomic<std::size_t> missed_runs{0};

std::mutex xrun_mutex;
std::vector<jack_nframes_t> xrun_frames;
std::uint64_t xruns = 0;

int process(jack_nframes_t frames, void*) {
  const jack_nframes_t now = jack_last_frame_time(client);
  if (!started.load(std::memory_order_relaxed)) {
    first_frame.store(now, std::memory_order_relaxed);
    started.store(true, std::memory_order_release);
  }
  const std::size_t at =
      static_cast<jack_nframes_t>(now - first_frame.load(std::memory_order_relaxed));
  if (at + frames > samples.size()) return 0;  // full: the rest is not kept
  const std::size_t expected = recorded.load(std::memory_order_relaxed);
  if (at > expected) {
    missed.fetch_add((at - expected + frames - 1) / frames, std::memory_order_relaxed);
    const std::size_t run = missed_runs.load(std::memory_order_relaxed);
    if (run < missed_at.size()) {
      missed_at[run].store(
          first_frame.load(std::memory_order_relaxed) + static_cast<jack_nframes_t>(expected),
          std::memory_order_relaxed);
      missed_runs.store(run + 1, std::memory_order_release);
    }
  }
  const auto* in = static_cast<const float*>(jack_port_get_buffer(input, frames));
  std::memcpy(samples.data() + at, in, frames * sizeof(float));
  recorded.store(at + frames, std::memory_order_release);
  return 0;
}

int xrun(void*) {
  std::lock_guard lock(xrun_mutex);
  ++xruns;
  if (xrun_frames.size() < 32) xrun_frames.push_back(jack_frame_time(client));
  return 0;
}

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

void quiet(const char*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  client = jack_client_open(argv[1], JackNoStartServer, nullptr);
  if (!client) return 1;
  input = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (!input) return 1;
  const jack_nframes_t rate = jack_get_sample_rate(client);
  // Touched here, so that the process thread never takes a page fault on it.
  samples.assign(static_cast<std::size_t>(std::stod(argv[2]) * rate), 0.0f);
  jack_set_process_callback(client, process, nullptr);
  jack_set_xrun_callback(client, xrun, nullptr);
  if (jack_activate(client) != 0) return 1;
  say("ready " + std::to_string(rate));

  std::string text;
  while (std::getline(std::cin, text)) {
    std::istringstream in(text);
    std::string command;
    in >> command;
    if (command == "connect") {
      std::string source;
      std::getline(in >> std::ws, source);
      const bool ok = jack_connect(client, source.c_str(), jack_port_name(input)) == 0;
      say(std::string("connected ") + (ok ? "1" : "0"));
    } else if (command == "where") {
      const std::size_t count = recorded.load(std::memory_order_acquire);
      const bool running = started.load(std::memory_order_acquire);
      std::ostringstream line;
      line << "at " << (running ? first_frame.load(std::memory_order_relaxed) : 0) << ' ' << count
           << ' ' << missed.load(std::memory_order_relaxed);
      const std::size_t runs = missed_runs.load(std::memory_order_acquire);
      line << ' ' << runs;
      for (std::size_t i = 0; i < runs; ++i)
        line << ' ' << missed_at[i].load(std::memory_order_relaxed);
      std::lock_guard lock(xrun_mutex);
      line << ' ' << xruns;
      for (const jack_nframes_t f : xrun_frames) line << ' ' << f;
      say(line.str());
    } else if (command == "save") {
      std::string path;
      std::getline(in >> std::ws, path);
      const std::size_t count = recorded.load(std::memory_order_acquire);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(samples.data()),
                static_cast<std::streamsize>(count * sizeof(float)));
      say("saved " + std::to_string(out ? count : 0));
    }
  }
  jack_client_close(client);
  return 0;
}
