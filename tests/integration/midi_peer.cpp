// A JACK MIDI client in a process of its own, standing in for the DAW or a
// keyboard in the tests and the benchmark. Keeping it out of the test process
// means the only JACK clients there are the bridge's, so ThreadSanitizer sees
// every byte the bridge hands between threads.
//
//   midi_peer CLIENT PORT out|in [ALIAS]
// ALIAS: set on the port, as JACK's ALSA driver sets a device's name.
// stdin:  "send AT HH HH ..."  queue one message for the next cycle, at its
//                             frame AT (decimal) (out)
//         "connect SOURCE"    connect SOURCE to this input; answers "connected 1|0" (in)
// stdout: "ready" once active; "sent USEC FRAME AT HH ..." when a message was
//         written (out) and "recv USEC FRAME AT HH ..." when one arrived (in):
//         USEC is jack_get_time() when the process callback ran (the same clock
//         in every process), FRAME the first frame of that cycle, AT the
//         message's frame within the cycle.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A message's bytes, kept in place when short: the process thread, which
// runs realtime, then neither allocates nor frees (a lock inside malloc that a
// normal thread holds would make it miss its cycle).
class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(const unsigned char* data, std::size_t size) : size_(size) {
    if (size <= SHORT) {
      std::copy(data, data + size, short_.begin());
    } else {
      long_.assign(data, data + size);
    }
  }
  void push_back(unsigned char byte) {
    if (size_ < SHORT) {
      short_[size_] = byte;
    } else {
      if (size_ == SHORT) long_.assign(short_.begin(), short_.end());
      long_.push_back(byte);
    }
    ++size_;
  }
  const unsigned char* data() const { return size_ <= SHORT ? short_.data() : long_.data(); }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t SHORT = 16;
  std::size_t size_ = 0;
  std::array<unsigned char, SHORT> short_{};
  std::vector<unsigned char> long_;
};

struct Line {
  jack_time_t time;
  jack_nframes_t frame;
  jack_nframes_t at;
  MessageBytes bytes;
};

struct Outgoing {
  jack_nframes_t at;
  MessageBytes bytes;
};

// Room for this many reports between two prints before the process thread
// has to grow the list.
constexpr std::size_t REPORT_ROOM = 1 << 14;

std::mutex mutex;
std::condition_variable wake;
std::vector<Outgoing> outgoing;  // in frame order, as JACK wants them written
std::vector<Line> report;        // filled in the process thread, printed by main's printer
jack_client_t* client = nullptr;
jack_port_t* port = nullptr;
bool output = false;
std::atomic<bool> server_gone{false};

int process(jack_nframes_t frames, void*) {
  void* buffer = jack_port_get_buffer(port, frames);
  const jack_time_t now = jack_get_time();
  const jack_nframes_t frame = jack_last_frame_time(client);
  std::lock_guard lock(mutex);
  if (output) {
    jack_midi_clear_buffer(buffer);
    for (const auto& m : outgoing) {
      if (jack_midi_event_write(buffer, m.at, m.bytes.data(), m.bytes.size()) == 0) {
        report.push_back({now, frame, m.at, m.bytes});
      }
    }
    outgoing.clear();
  } else {
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0) {
        report.push_back({now, frame, event.time, {event.buffer, event.size}});
      }
    }
  }
  if (!report.empty()) wake.notify_one();
  return 0;
}

// Whole lines: the main thread may print its own meanwhile.
void print_line(const char* what, const Line& line) {
  ::flockfile(stdout);
  std::printf("%s %llu %u %u", what, static_cast<unsigned long long>(line.time),
              static_cast<unsigned>(line.frame), static_cast<unsigned>(line.at));
  for (std::size_t i = 0; i < line.bytes.size(); ++i) std::printf(" %02X", line.bytes.data()[i]);
  std::printf("\n");
  ::funlockfile(stdout);
}

void quiet(const char*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  output = std::string(argv[3]) == "out";
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  client = jack_client_open(argv[1], JackNoStartServer, nullptr);
  if (!client) return 1;
  port = jack_port_register(client, argv[2], JACK_DEFAULT_MIDI_TYPE,
                            output ? JackPortIsOutput : JackPortIsInput, 0);
  if (!port) return 1;
  if (argc == 5 && jack_port_set_alias(port, argv[4]) != 0) return 1;
  jack_set_process_callback(client, process, nullptr);
  jack_on_shutdown(
      client, [](void*) { server_gone = true; }, nullptr);
  report.reserve(REPORT_ROOM);
  outgoing.reserve(REPORT_ROOM);
  if (jack_activate(client) != 0) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("ready\n");

  std::atomic<bool> done{false};
  // Prints without the lock: the process thread must never wait for a pipe
  // that the test reads late, or it misses its cycle and JACK drops its MIDI.
  std::thread printer([&] {
    std::vector<Line> batch;
    batch.reserve(REPORT_ROOM);
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait_for(lock, std::chrono::milliseconds(20));
      batch.swap(report);
      const bool last = done;
      lock.unlock();
      for (const auto& line : batch) print_line(output ? "sent" : "recv", line);
      batch.clear();
      lock.lock();
      if (last) break;
    }
  });

  std::string text;
  while (std::getline(std::cin, text)) {
    std::istringstream in(text);
    std::string command;
    in >> command;
    if (command == "send") {
      Outgoing m{};
      in >> m.at;
      unsigned value = 0;
      while (in >> std::hex >> value) m.bytes.push_back(static_cast<unsigned char>(value));
      std::lock_guard lock(mutex);
      // After every message queued for the same frame or an earlier one.
      const auto later =
          std::upper_bound(outgoing.begin(), outgoing.end(), m.at,
                           [](jack_nframes_t at, const Outgoing& o) { return at < o.at; });
      outgoing.insert(later, std::move(m));
    } else if (command == "connect") {
      std::string source;
      std::getline(in >> std::ws, source);
      const bool ok = jack_connect(client, source.c_str(), jack_port_name(port)) == 0;
      std::lock_guard lock(mutex);
      std::printf("connected %d\n", ok ? 1 : 0);
    }
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  printer.join();
  // A client whose server died is not closed: libjack forbids little else then.
  if (!server_gone) jack_client_close(client);
  return 0;
}
