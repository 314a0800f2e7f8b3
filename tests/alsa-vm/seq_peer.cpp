// An ALSA sequencer client standing in for a DAW or another MIDI program in
// the sequencer tests (tests/alsa-vm).
//
//   seq_peer listen PORT SECONDS  waits up to SECONDS for a port named PORT of
//                                 another client, subscribes to it and prints
//                                 each message it sends as hex bytes, one line
//                                 per message ("B0 65 00"); "subscribed C:P"
//                                 goes to stderr once connected.
//                                 SIGUSR2 unsubscribes it ("unsubscribed C:P");
//                                 SIGUSR1 subscribes it again, and when it is
//                                 subscribed unsubscribes it first, at once:
//                                 a DAW that lets go of the port and takes it
//                                 again ("subscribed C:P" again).
//   seq_peer source PORT          offers a readable MIDI port named PORT (a
//                                 program's output, as a sequencer's) until
//                                 killed; prints "ready C:P".
#include <alsa/asoundlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> resubscribe{false};
std::atomic<bool> unsubscribe{false};

void on_signal(int signal) { (signal == SIGUSR1 ? resubscribe : unsubscribe).store(true); }

snd_seq_t* open_client(const char* name) {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
    std::fprintf(stderr, "seq_peer: no sequencer\n");
    std::exit(1);
  }
  snd_seq_set_client_name(seq, name);
  return seq;
}

// The address of the first port named name that is not ours, if any.
bool find_port(snd_seq_t* seq, const std::string& name, snd_seq_addr_t& found) {
  snd_seq_client_info_t* client = nullptr;
  snd_seq_port_info_t* port = nullptr;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    if (id == snd_seq_client_id(seq)) continue;
    snd_seq_port_info_set_client(port, id);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0) {
      if (name == snd_seq_port_info_get_name(port)) {
        found = *snd_seq_port_info_get_addr(port);
        return true;
      }
    }
  }
  return false;
}

int listen(const std::string& name, int seconds) {
  snd_seq_t* seq = open_client("DAW Test");
  const int me =
      snd_seq_create_simple_port(seq, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (me < 0) return 1;
  snd_seq_addr_t source{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!find_port(seq, name, source)) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "seq_peer: no port named %s\n", name.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (snd_seq_connect_from(seq, me, source.client, source.port) < 0) {
    std::fprintf(stderr, "seq_peer: cannot subscribe to %d:%d\n", source.client, source.port);
    return 1;
  }
  std::fprintf(stderr, "subscribed %d:%d\n", source.client, source.port);
  bool subscribed = true;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
  snd_midi_event_t* decoder = nullptr;
  if (snd_midi_event_new(64, &decoder) < 0) return 1;
  snd_midi_event_no_status(decoder, 1);  // every message with its status byte
  // Polled rather than blocking, so that a signal is acted on at once.
  snd_seq_nonblock(seq, 1);
  pollfd fds[4];
  const int nfds = snd_seq_poll_descriptors(seq, fds, 4, POLLIN);
  for (;;) {
    if (unsubscribe.exchange(false) && subscribed) {
      if (snd_seq_disconnect_from(seq, me, source.client, source.port) < 0) return 1;
      subscribed = false;
      std::fprintf(stderr, "unsubscribed %d:%d\n", source.client, source.port);
    }
    if (resubscribe.exchange(false)) {
      if (subscribed && snd_seq_disconnect_from(seq, me, source.client, source.port) < 0) return 1;
      if (snd_seq_connect_from(seq, me, source.client, source.port) < 0) return 1;
      subscribed = true;
      std::fprintf(stderr, "subscribed %d:%d\n", source.client, source.port);
    }
    // Events read from the sequencer already wait in alsa-lib's buffer.
    if (snd_seq_event_input_pending(seq, 0) == 0) (void)poll(fds, static_cast<nfds_t>(nfds), 20);
    snd_seq_event_t* ev = nullptr;
    const int got = snd_seq_event_input(seq, &ev);
    if (got == -EAGAIN || got == -EINTR) continue;
    if (got == -ENOSPC) continue;  // overrun: the next events still come
    if (got < 0) return 1;
    unsigned char bytes[1024];  // a whole tuning table (264 bytes) fits
    const long n = snd_midi_event_decode(decoder, bytes, sizeof bytes, ev);
    if (n <= 0) continue;  // not a MIDI message (port announcements and the like)
    std::string line;
    for (long i = 0; i < n; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
      line += hex;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

int source(const std::string& name) {
  snd_seq_t* seq = open_client("Test Sequencer");
  const int me = snd_seq_create_simple_port(
      seq, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (me < 0) return 1;
  std::printf("ready %d:%d\n", snd_seq_client_id(seq), me);
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "listen") == 0) return listen(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "source") == 0) return source(argv[2]);
  std::fprintf(stderr, "usage: seq_peer listen PORT SECONDS | source PORT\n");
  return 2;
}
