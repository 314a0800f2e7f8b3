// A JACK MIDI client in a process of its own, standing in for the DAW or a
// keyboard in the tests and the benchmark. Keeping it out of the test process
// means the only JACK clients there are Korvanda's, so ThreadSanitizer sees
// every byte Korvanda hands between threads.
//
//   midi_peer CLIENT PORT out|device|in|relay [ALIAS]
// device: an output flagged physical, as JACK's ALSA bridge registers a
// keyboard's port; out: another program's output.
// relay: PORT is an output and an input "in" is added; whatever arrives there
//        is written to PORT at its frame in the same cycle and not reported:
//        the least a client between a keyboard and a DAW can do.
// ALIAS: set on the port, as JACK's ALSA driver sets a device's name.
// stdin:  "send AT HH HH ..."  queue one message for the next cycle, at its
//                             frame AT (decimal) (out)
//         "connect SOURCE"    connect SOURCE to this input; answers "connected 1|0" (in, relay)
//         "disconnect SOURCE" disconnect SOURCE from this input; answers
//                             "disconnected 1|0" (in, relay)
//         "reconnect SOURCE"  both, one right after the other, as a DAW that
//                             lets go of a port and takes it again faster than
//                             anyone looks; answers "connected 1|0", 0 when
//                             either was refused (in, relay)
//         "unplug"            unregister the port; answers "unplugged"
//         "plug"              register it again under the same name, flags and
//                             alias; answers "plugged 1|0"
//         "replug"            both at once, as a device unplugged and plugged in
//                             again faster than anyone looks; answers "plugged 1|0"
// stdout: "ready" once active; "sent USEC FRAME AT HH ..." when a message was
//         written (out) and "recv USEC FRAME AT HH ..." when one arrived (in):
//         USEC is jack_get_time() when the process callback ran (the same clock
//         in every process), FRAME the first frame of that cycle, AT the
//         message's frame within the cycle. "dropped N" when reports were
//         lost because the test read too late (N in all so far).
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "midi/message_ring.hpp"

namespace {

// What the process thread saw or wrote, ahead of the message's bytes in one
// ring entry.
struct Report {
  jack_time_t time;
  jack_nframes_t frame;
  jack_nframes_t at;
};

struct Outgoing {
  jack_nframes_t at;
  std::vector<unsigned char> bytes;
};

// The process thread runs realtime and hands its reports to the printer
// through a lock-free ring, so it never waits for a thread of normal priority
// (one preempted while holding a lock would make it miss its cycle and JACK
// drop its MIDI) and never allocates. 8 MB hold some 300,000 reports: many
// seconds of a test that reads the peer's output late.
constexpr std::size_t RING_BYTES = std::size_t{8} << 20;
constexpr std::size_t LONGEST_REPORT = 64 * 1024;

kvd::MessageRing reports(RING_BYTES);
std::atomic<std::uint64_t> dropped{0};  // reports that found the ring full

// Messages to send, in frame order as JACK wants them written. The main
// thread queues them; the process thread only tries the lock, writes what
// it has not written yet and marks it, so frees stay on the main thread. A
// cycle that finds the lock taken sends in the next one.
std::mutex outgoing_mutex;
std::vector<Outgoing> outgoing;
std::size_t outgoing_written = 0;

jack_client_t* client = nullptr;
// The port, null while unplugged. The process thread only tries its lock, so
// it never waits; a cycle that finds it taken does nothing.
std::mutex port_mutex;
jack_port_t* port = nullptr;
jack_port_t* relay_in = nullptr;  // relay only
bool output = false;
bool physical = false;
std::string port_name;
std::string port_alias;
std::atomic<bool> server_gone{false};

void report(const Report& r, const unsigned char* bytes, std::size_t size) {
  static std::array<std::uint8_t, sizeof(Report) + LONGEST_REPORT> entry;
  if (size > LONGEST_REPORT) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(entry.data(), &r, sizeof r);
  std::memcpy(entry.data() + sizeof r, bytes, size);
  if (!reports.push(entry.data(), static_cast<std::uint32_t>(sizeof r + size))) {
    dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

int process(jack_nframes_t frames, void*) {
  std::unique_lock port_lock(port_mutex, std::try_to_lock);
  if (!port_lock.owns_lock() || port == nullptr) return 0;
  void* buffer = jack_port_get_buffer(port, frames);
  if (relay_in) {
    jack_midi_clear_buffer(buffer);
    void* in = jack_port_get_buffer(relay_in, frames);
    const std::uint32_t count = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) == 0) {
        (void)jack_midi_event_write(buffer, event.time, event.buffer, event.size);
      }
    }
    return 0;
  }
  const jack_time_t now = jack_get_time();
  const jack_nframes_t frame = jack_last_frame_time(client);
  if (output) {
    jack_midi_clear_buffer(buffer);
    std::unique_lock lock(outgoing_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    for (; outgoing_written < outgoing.size(); ++outgoing_written) {
      const Outgoing& m = outgoing[outgoing_written];
      if (jack_midi_event_write(buffer, m.at, m.bytes.data(), m.bytes.size()) == 0) {
        report({now, frame, m.at}, m.bytes.data(), m.bytes.size());
      }
    }
  } else {
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0) {
        report({now, frame, event.time}, event.buffer, event.size);
      }
    }
  }
  return 0;
}

// Runs every report through the ring once before the process thread starts,
// so it never takes a page fault on the ring's memory.
void touch_ring() {
  const std::vector<std::uint8_t> filler(4096);
  while (reports.push(filler.data(), static_cast<std::uint32_t>(filler.size()))) {
  }
  while (reports.front_length() >= 0) reports.pop(nullptr);
}

// Prints what the ring holds as whole lines (the main thread may print its
// own meanwhile). False when it held nothing.
bool print_reports(std::string& text, std::vector<std::uint8_t>& entry) {
  text.clear();
  for (std::int64_t length; (length = reports.front_length()) >= 0;) {
    entry.resize(static_cast<std::size_t>(length));
    reports.pop(entry.data());
    Report r{};
    std::memcpy(&r, entry.data(), sizeof r);
    char head[64];
    std::snprintf(head, sizeof head, "%s %llu %u %u", output ? "sent" : "recv",
                  static_cast<unsigned long long>(r.time), static_cast<unsigned>(r.frame),
                  static_cast<unsigned>(r.at));
    text += head;
    for (std::size_t i = sizeof r; i < entry.size(); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, " %02X", entry[i]);
      text += byte;
    }
    text += '\n';
  }
  if (text.empty()) return false;
  ::flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
  return true;
}

void say(const std::string& line) {
  ::flockfile(stdout);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  ::funlockfile(stdout);
}

void quiet(const char*) {}

// Registers the port (and its alias); false when JACK refuses.
bool plug() {
  unsigned long flags = output ? JackPortIsOutput : JackPortIsInput;
  if (physical) flags |= JackPortIsPhysical;
  jack_port_t* made =
      jack_port_register(client, port_name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
  if (!made) return false;
  if (!port_alias.empty() && jack_port_set_alias(made, port_alias.c_str()) != 0) return false;
  std::lock_guard lock(port_mutex);
  port = made;
  return true;
}

void unplug() {
  jack_port_t* gone = nullptr;
  {
    std::lock_guard lock(port_mutex);
    gone = std::exchange(port, nullptr);
  }
  if (gone) jack_port_unregister(client, gone);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string kind = argv[3];
  output = kind == "out" || kind == "device" || kind == "relay";
  physical = kind == "device";
  port_name = argv[2];
  if (argc == 5) port_alias = argv[4];
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  client = jack_client_open(argv[1], JackNoStartServer, nullptr);
  if (!client) return 1;
  if (!plug()) return 1;
  if (kind == "relay") {
    relay_in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!relay_in) return 1;
  }
  jack_set_process_callback(client, process, nullptr);
  jack_on_shutdown(
      client, [](void*) { server_gone = true; }, nullptr);
  touch_ring();
  if (jack_activate(client) != 0) return 1;
  say("ready");

  std::atomic<bool> done{false};
  // Polls rather than being woken: waking it would be one more call into the
  // system from the process thread. A pipe the test reads late blocks only
  // this thread; the ring holds the reports meanwhile.
  std::thread printer([&] {
    std::string text;
    std::vector<std::uint8_t> entry;
    std::uint64_t dropped_told = 0;
    for (;;) {
      const bool last = done.load();
      const bool printed = print_reports(text, entry);
      if (const auto d = dropped.load(std::memory_order_relaxed); d != dropped_told) {
        say("dropped " + std::to_string(d));
        dropped_told = d;
      }
      if (last) break;
      if (!printed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
      std::lock_guard lock(outgoing_mutex);
      outgoing.erase(outgoing.begin(),
                     outgoing.begin() + static_cast<std::ptrdiff_t>(outgoing_written));
      outgoing_written = 0;
      // After every message queued for the same frame or an earlier one.
      const auto later =
          std::upper_bound(outgoing.begin(), outgoing.end(), m.at,
                           [](jack_nframes_t at, const Outgoing& o) { return at < o.at; });
      outgoing.insert(later, std::move(m));
    } else if (command == "connect" || command == "disconnect" || command == "reconnect") {
      std::string source;
      std::getline(in >> std::ws, source);
      const char* ours = jack_port_name(relay_in ? relay_in : port);
      bool ok = true;
      if (command != "connect") {
        ok = jack_disconnect(client, source.c_str(), ours) == 0;
        if (command == "disconnect") {
          say(std::string("disconnected ") + (ok ? "1" : "0"));
          continue;
        }
      }
      // Reconnecting what was not connected is refused as a whole.
      ok = ok && jack_connect(client, source.c_str(), ours) == 0;
      say(std::string("connected ") + (ok ? "1" : "0"));
    } else if (command == "unplug") {
      unplug();
      say("unplugged");
    } else if (command == "plug" || command == "replug") {
      if (command == "replug") unplug();
      say(std::string("plugged ") + (plug() ? "1" : "0"));
    }
  }
  done = true;
  printer.join();
  // A client whose server died is not closed: libjack forbids little else then.
  if (!server_gone) jack_client_close(client);
  return 0;
}
