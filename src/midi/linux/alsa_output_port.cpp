#include "midi/linux/alsa_output_port.hpp"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "midi/linux/alsa_inputs.hpp"
#include "midi/linux/alsa_keyboard_watch.hpp"
#include "midi/linux/midi_system.hpp"

namespace kvd {
namespace {

constexpr const char* WATCH_CLIENT_NAME = "Korvanda readers";

// Who reads from the port: the sequencer's READ subscribers of the port that
// RtMidi made, asked through a client of our own (it has no port and takes
// no events). The sequencer tells only its announce port's listeners of a new
// subscription, so the worker asks instead, a few times a second.
class ReaderWatch {
 public:
  explicit ReaderWatch(std::string name) : name_(std::move(name)) {
    if (::access("/dev/snd/seq", F_OK) != 0) return;
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0) {
      seq_ = nullptr;
      return;
    }
    (void)snd_seq_set_client_name(seq_, WATCH_CLIENT_NAME);
  }
  ~ReaderWatch() {
    if (seq_) (void)snd_seq_close(seq_);
  }
  ReaderWatch(const ReaderWatch&) = delete;
  ReaderWatch& operator=(const ReaderWatch&) = delete;

  // True when a subscriber appeared that was not there at the last look.
  bool new_reader() {
    if (!seq_) return false;
    if (!port_) port_ = find_port();
    if (!port_) return false;
    std::vector<int> now = subscribers();
    std::sort(now.begin(), now.end());
    const bool added = std::any_of(now.begin(), now.end(), [&](int a) {
      return !std::binary_search(readers_.begin(), readers_.end(), a);
    });
    readers_ = std::move(now);
    return added;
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
  void send_data(const std::uint8_t* bytes, std::uint32_t length) noexcept override {
    try {
      out_->sendMessage(bytes, length);
    } catch (...) {
      // A refused message is lost; the next one goes out as usual.
    }
  }
  bool take_new_reader() noexcept override {
    try {
      return readers_.new_reader();
    } catch (...) {
      return false;  // asked again at the next look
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
  try {
    std::string error;  // outlives out
    auto out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, name);
    out->setErrorCallback(&record_rtmidi_error, &error);
    out->openVirtualPort(name);
    // From here on errors are dropped: the port is up and nothing is waiting to hear.
    out->setErrorCallback(&record_rtmidi_error, nullptr);
    if (!error.empty()) return Failure{"ALSA sequencer refused the port: " + error};
    return std::unique_ptr<VirtualPortHandle>(
        std::make_unique<AlsaOutputHandle>(std::move(out), name));
  } catch (const RtMidiError& e) {
    return Failure{"ALSA sequencer refused the port: " + e.getMessage()};
  }
}

}  // namespace kvd
