#include "midi/linux/alsa_output_port.hpp"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "midi/linux/alsa_keyboard_ports.hpp"
#include "midi/linux/alsa_keyboard_watch.hpp"
#include "midi/linux/midi_system.hpp"

namespace kvd {
namespace {

constexpr const char* WATCH_CLIENT_NAME = "Korvanda readers";
// Announcements read at one look; the rest wait for the next one.
constexpr int MAX_EVENTS_PER_LOOK = 4096;

// Who reads from the port that RtMidi made, seen through a client of our own.
// The sequencer announces each subscription to the listeners of its announce
// port, and the client's one port listens: each look reads, without waiting,
// what was announced since the last one, so a reader that unsubscribed and
// subscribed again in between is seen as new (it may have lost its set-up).
// Announcements lost to an overrun count as a new reader, since one of them
// may have been. The subscribers, listed and compared with the last look's,
// stand in while the sequencer refuses the listener.
class ReaderWatch {
 public:
  explicit ReaderWatch(std::string name) : name_(std::move(name)) {
    if (::access(SEQUENCER_DEVICE, F_OK) != 0) return;
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
      seq_ = nullptr;
      return;
    }
    (void)snd_seq_set_client_name(seq_, WATCH_CLIENT_NAME);
    listening_ = alsa_listen_to_announcements(seq_, listener_);
  }
  ~ReaderWatch() {
    if (seq_) (void)snd_seq_close(seq_);
  }
  ReaderWatch(const ReaderWatch&) = delete;
  ReaderWatch& operator=(const ReaderWatch&) = delete;

  // True when a subscriber appeared since the last look: announced, or,
  // while the sequencer refuses the listener, listed now and not then.
  bool new_reader() {
    if (!seq_) return false;
    if (!port_) port_ = find_port();
    // Until the port is known its announcements wait in the client.
    if (!port_) return false;
    if (listening_) return announced_reader();
    // Asked for again at each look; what came before it is in the list.
    listening_ = alsa_listen_to_announcements(seq_, listener_);
    return listed_reader();
  }

 private:
  // Our own client's port of that name: the client's pid tells it from a
  // namesake of another program.
  std::optional<snd_seq_addr_t> find_port() {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    std::optional<snd_seq_addr_t> found;
    if (snd_seq_client_info_malloc(&client) == 0 && snd_seq_port_info_malloc(&port) == 0) {
      snd_seq_client_info_set_client(client, -1);
      while (!found && snd_seq_query_next_client(seq_, client) >= 0) {
        if (name_ != snd_seq_client_info_get_name(client)) continue;
        if (!alsa_client_of_this_process(snd_seq_client_info_get_pid(client))) continue;
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq_, port) >= 0) {
          if (name_ != snd_seq_port_info_get_name(port)) continue;
          found = *snd_seq_port_info_get_addr(port);
          break;
        }
      }
    }
    if (port) snd_seq_port_info_free(port);
    if (client) snd_seq_client_info_free(client);
    return found;
  }

  // Whether a subscription to our port was announced since the last look,
  // or announcements were lost (our client's buffer overran).
  bool announced_reader() {
    bool found = false;
    for (int i = 0; i < MAX_EVENTS_PER_LOOK; ++i) {
      snd_seq_event_t* event = nullptr;
      const int got = snd_seq_event_input(seq_, &event);
      if (got == -ENOSPC) {
        found = true;
        continue;
      }
      if (got < 0 || event == nullptr) break;
      if (event->source.client != SND_SEQ_CLIENT_SYSTEM) continue;
      if (adds_reader(alsa_announcement(*event), {port_->client, port_->port})) found = true;
    }
    return found;
  }

  // True when a subscriber is listed that was not at the last look.
  bool listed_reader() {
    std::vector<int> now = subscribers();
    std::sort(now.begin(), now.end());
    const bool added = std::any_of(now.begin(), now.end(), [&](int a) {
      return !std::binary_search(readers_.begin(), readers_.end(), a);
    });
    readers_ = std::move(now);
    return added;
  }

  // Each reader as client << 8 | port.
  std::vector<int> subscribers() {
    std::vector<int> found;
    for (const AlsaAddress& a : alsa_port_readers(seq_, {port_->client, port_->port})) {
      found.push_back(a.client << 8 | a.port);
    }
    return found;
  }

  const std::string name_;
  snd_seq_t* seq_ = nullptr;
  int listener_ = -1;  // our port that hears the announce port
  bool listening_ = false;
  std::optional<snd_seq_addr_t> port_;
  std::vector<int> readers_;  // sorted
};

// An ALSA sequencer port through RtMidi. Short messages reuse RtMidi's encoder
// buffer, so sending allocates nothing.
class AlsaOutputHandle final : public VirtualPortHandle {
 public:
  AlsaOutputHandle(std::unique_ptr<RtMidiOut> out, const std::string& name)
      : out_(std::move(out)), readers_(name) {
    // Whoever is subscribed at the start got the set-up with the port.
    (void)readers_.new_reader();
  }
  void send(std::span<const std::uint8_t> message) noexcept override {
    try {
      out_->sendMessage(message.data(), message.size());
    } catch (...) {
      // The key path, often inside RtMidi's input callback: nothing may escape
      // it. A refused message is lost; the next one goes out as usual.
    }
  }
  bool take_new_reader() noexcept override {
    try {
      return readers_.new_reader();
    } catch (...) {
      // Promised not to throw to the port worker; a look that fails (out of
      // memory) is asked again at the next one.
      return false;
    }
  }

 private:
  std::unique_ptr<RtMidiOut> out_;
  ReaderWatch readers_;
};

}  // namespace

PortAttempt open_alsa_output(const std::string& name) {
  // The sequencer takes a second client of the same name without a word, and
  // a DAW would then list two ports "Korvanda" and play into either.
  if (alsa_client_exists(name)) {
    return Failure{"an ALSA client named '" + name + "' exists already (is another copy running?)"};
  }
  const auto refused = [](const Failure& why) {
    return Failure{"ALSA sequencer refused the port: " + why.description};
  };
  RtMidiErrors errors;  // outlives out, whose destructor may still report
  auto made = errors.call([&] { return std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, name); });
  if (!made.ok()) return refused(made.failure());
  std::unique_ptr<RtMidiOut> out = std::move(made).value();
  errors.watch(*out);
  if (const auto opened = errors.call([&] { out->openVirtualPort(name); }); !opened.ok()) {
    return refused(opened.failure());
  }
  // From here on errors are dropped: the port is up and nothing is waiting to hear.
  RtMidiErrors::quiet(*out);
  return std::unique_ptr<VirtualPortHandle>(
      std::make_unique<AlsaOutputHandle>(std::move(out), name));
}

}  // namespace kvd
