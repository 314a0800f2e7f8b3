/*
 * Lists JACK's MIDI output ports and opens one as a keyboard input, using a separate client for
 * each listing and each connection. A connection's open() checks the source, registers its own
 * port, sets the process callback, activates the client and connects the two. From then on
 * process() runs on JACK's thread and passes messages to deliver_ until the client is closed.
 */
#include "midi/rtmidi/jack_inputs.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "midi/keyboard_worker.hpp"
#include "midi/rtmidi/jack_client.hpp"

namespace kvd::linux_midi {
namespace {

constexpr const char* INPUT_CLIENT = "Korvanda in";

class JackInputConnection final : public KeyboardConnection {
 public:
  explicit JackInputConnection(KeyboardDelivery deliver) : deliver_(std::move(deliver)) {}
  ~JackInputConnection() override { close(); }

  bool open(const std::string& source) {
    client_ = JackClient::open(INPUT_CLIENT);
    if (!client_) return false;
    jack_client_t* client = client_->get();
    // The source may have gone since it was listed, so it is looked up again and its direction and
    // type are checked.
    jack_port_t* from = jack_port_by_name(client, source.c_str());
    if (!from || !(jack_port_flags(from) & JackPortIsOutput) ||
        std::strcmp(jack_port_type(from), JACK_DEFAULT_MIDI_TYPE) != 0) {
      // This and the later failures leave client_ set; open_jack_input() then drops the
      // connection, whose destructor closes the client.
      return false;
    }
    jack_port_t* port =
        jack_port_register(client, "keyboard", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!port) return false;
    port_.store(port, std::memory_order_release);  // read by the process thread from now on
    jack_set_process_callback(client, &JackInputConnection::process, this);
    // JACK connects only ports of active clients, so activation comes first; process() may run
    // before the connection exists and then finds no events.
    if (jack_activate(client) != 0) return false;
    return jack_connect(client, source.c_str(), jack_port_name(port)) == 0;
  }

  void close() noexcept override {
    // Closing the client stops the process callback and drops the port and
    // its connection (a client whose server died is left to libjack).
    std::lock_guard lock(device_lock_);
    // A second close, such as the destructor's after an explicit one, finds client_ null and does
    // nothing.
    client_.reset();
  }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto& self = *static_cast<JackInputConnection*>(arg);
    jack_port_t* port = self.port_.load(std::memory_order_acquire);
    if (!port) return 0;
    // The buffer is valid for this cycle only, so it is fetched anew each time; deliver_ gets a
    // view into it and must copy what it wants to keep.
    void* buffer = jack_port_get_buffer(port, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      const std::span<const std::uint8_t> message(event.buffer, event.size);
      if (message.empty()) continue;
      self.deliver_(message);
    }
    return 0;
  }

  std::recursive_mutex device_lock_;
  KeyboardDelivery deliver_;
  std::atomic<jack_port_t*> port_{nullptr};
  std::unique_ptr<JackClient> client_;  // declared last: closed before the rest goes
};

}  // namespace

std::vector<PortEntry> list_jack_inputs() {
  std::vector<PortEntry> entries;
  const auto client = JackClient::open("Korvanda scan");
  if (!client) return entries;
  // Direction is seen from JACK's side: a port that outputs data is one a keyboard input can read
  // from.
  const char** names =
      jack_get_ports(client->get(), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
  if (!names) return entries;
  // The full port name serves as id too, because open() looks the source up by it; the strings are
  // copied before jack_free releases the array.
  for (const char** name = names; *name; ++name) entries.push_back({*name, *name});
  jack_free(names);
  return entries;
}

std::unique_ptr<KeyboardConnection> open_jack_input(const PortEntry& entry,
                                                    KeyboardDelivery deliver) {
  auto connection = std::make_unique<JackInputConnection>(std::move(deliver));
  if (!connection->open(entry.id)) return nullptr;
  return connection;
}

}  // namespace kvd::linux_midi
