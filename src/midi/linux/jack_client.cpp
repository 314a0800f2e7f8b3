#include "midi/linux/jack_client.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <semaphore>
#include <span>
#include <thread>

#include "base/detached_thread.hpp"
#include "midi/linux/jack_handle.hpp"
#include "midi/linux/midi_system.hpp"
#include "midi/message_ring.hpp"

namespace kvd {
namespace {

// Room for about two thousand short messages between two process cycles.
constexpr std::size_t RING_BYTES = 16384;

bool client_name_taken(const JackHandle& probe, const std::string& name) {
  char* uuid = jack_get_uuid_for_client_name(probe.get(), name.c_str());
  if (!uuid) return false;
  jack_free(uuid);
  return true;
}

struct JackFree {
  void operator()(const char** names) const { jack_free(static_cast<void*>(names)); }
};

bool is_midi_output(jack_port_t* port) {
  return port && (jack_port_flags(port) & JackPortIsOutput) &&
         std::strcmp(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE) == 0;
}

// The port's first alias that differs from its name, else its name. Both
// slots are read whatever the count says: PipeWire's libjack counts one alias
// but may leave the first slot empty and fill the second.
std::string shown_name(jack_port_t* port, const char* name) {
  const int size = jack_port_name_size();
  std::string first(static_cast<std::size_t>(size), '\0');
  std::string second(static_cast<std::size_t>(size), '\0');
  char* const aliases[2] = {first.data(), second.data()};
  if (jack_port_get_aliases(port, aliases) < 0) return name;
  for (int i = 0; i < 2; ++i) {
    const std::string alias(aliases[i], ::strnlen(aliases[i], static_cast<std::size_t>(size)));
    if (!alias.empty() && alias != name) return alias;
  }
  return name;
}

}  // namespace

// One open client: its two ports, the ring that the port's senders fill, the
// open keyboard's delivery, and the thread that reports a dead server.
class OpenJackClient {
 public:
  explicit OpenJackClient(PortLostCallback on_lost) : on_lost_(std::move(on_lost)) {}
  ~OpenJackClient() { close(); }
  OpenJackClient(const OpenJackClient&) = delete;
  OpenJackClient& operator=(const OpenJackClient&) = delete;

  // Opens client and ports, or says why it could not.
  Result<void> open(const std::string& name) {
    std::lock_guard lock(client_lock_);
    // The exact name: the DAW looks for "Korvanda", not a renamed "Korvanda-01".
    const auto open_client = [&] {
      return JackHandle::open(
          name.c_str(), [this] { server_gone(); }, true);
    };
    client_ = open_client();
    if (!client_) {
      // libjack words a taken name and a missing server alike; a second
      // client tells them apart (and a server that was still starting up
      // gets the one more try it needs).
      const auto probe = JackHandle::open("Korvanda probe");
      if (!probe) return Failure{no_midi_system_text()};
      if (client_name_taken(*probe, name)) {
        return Failure{"a JACK client named '" + name +
                       "' exists already (is another copy running?)"};
      }
      client_ = open_client();
      if (!client_) return Failure{no_midi_system_text()};
    }
    jack_client_t* client = client_->get();
    jack_port_t* out =
        jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!out) return Failure{"JACK refused the port '" + name + "'"};
    jack_port_t* in =
        jack_port_register(client, JACK_KEYBOARD_PORT, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!in) return Failure{"JACK refused the port '" + name + ":" + JACK_KEYBOARD_PORT + "'"};
    // Published before activation: the process thread reads them, and the
    // ring, from then on.
    in_port_.store(in, std::memory_order_release);
    out_port_.store(out, std::memory_order_release);
    raw_client_.store(client, std::memory_order_release);
    jack_set_process_callback(client, &OpenJackClient::process, this);
    jack_set_port_connect_callback(client, &OpenJackClient::connected, this);
    auto watcher = try_start_thread([this] { watch(); });
    if (!watcher.ok()) return watcher.failure();
    watcher_ = std::move(watcher).value();
    if (jack_activate(client) != 0) {
      return Failure{"JACK refused to activate the port '" + name + "'"};
    }
    return {};
  }

  // Closes the client (no callback of ours runs afterwards) and ends the
  // watcher. Calling it again does nothing.
  void close() noexcept {
    closing_.store(true);
    if (watcher_.joinable()) {
      wake_.release();
      // The watcher may be the thread that dropped the last reference.
      if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();
      } else {
        watcher_.join();
      }
    }
    std::lock_guard lock(client_lock_);
    client_.reset();  // the watcher, which reads it, is done
  }

  void send(std::span<const std::uint8_t> message) noexcept {
    if (lost_.load(std::memory_order_acquire) || message.empty()) return;
    // No room: the server is stalled and the message lost.
    (void)ring_.push(message.data(), static_cast<std::uint32_t>(message.size()));
  }

  // Everything sent so far is in the ring: keys may follow it.
  void ready() noexcept { ready_.store(true, std::memory_order_release); }

  // True once a port was connected to ours since the last call. The first
  // call only forgets the connections made so far: they got the set-up with
  // the port. Every connection counts, also one of a reader that was there
  // before (it may have gone and come back between two calls, and a reader
  // that comes back has lost what it was told).
  bool take_new_reader() noexcept {
    const bool connected = reader_connected_.exchange(false, std::memory_order_acq_rel);
    if (!looked_) {
      looked_ = true;
      return false;
    }
    return connected;
  }

  // The server has gone and libjack has let go of the client.
  bool dead() const noexcept { return dead_.load(std::memory_order_acquire); }

  std::vector<PortEntry> keyboard_ports() {
    std::vector<PortEntry> entries;
    std::lock_guard lock(client_lock_);
    if (!client_) return entries;
    client_->with_live([&](jack_client_t* client) {
      const std::unique_ptr<const char*, JackFree> names(
          jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput));
      if (!names) return;
      for (const char** name = names.get(); *name; ++name) {
        jack_port_t* port = jack_port_by_name(client, *name);
        if (port && jack_port_is_mine(client, port)) continue;
        // JACK's own ALSA MIDI driver names a device's port system:midi_capture_N;
        // the device's name is only in the port's alias, and that is what
        // the musician recognises, so it is shown and matched. The id stays
        // the port's name, which is what JACK connects. Only a port JACK
        // flags physical (a device: jackd's ALSA bridge, a2jmidid, PipeWire's
        // device ports) may be picked unasked; another program's output may
        // be a sequencer or a DAW, which would play into the DAW twice.
        const bool device = port && (jack_port_flags(port) & JackPortIsPhysical) != 0;
        entries.push_back({port ? shown_name(port, *name) : std::string(*name), *name,
                           device ? AutoPick::Allowed : AutoPick::UserOnly});
      }
    });
    return entries;
  }

  // Connects a keyboard port to our in port; true when it is connected.
  bool connect(const std::string& keyboard_port) {
    bool connected = false;
    std::lock_guard lock(client_lock_);
    if (!client_) return false;
    client_->with_live([&](jack_client_t* client) {
      jack_port_t* from = jack_port_by_name(client, keyboard_port.c_str());
      if (!is_midi_output(from) || jack_port_is_mine(client, from)) return;
      const char* ours = jack_port_name(in_port_.load(std::memory_order_acquire));
      const int result = jack_connect(client, keyboard_port.c_str(), ours);
      connected = result == 0 || result == EEXIST;
    });
    return connected;
  }

  // Whether our in port is connected to keyboard_port now. A keyboard port
  // unplugged and plugged in again under the same name is a new port, which
  // is not; so is one JACK disconnected.
  bool linked(const std::string& keyboard_port) noexcept {
    bool linked = false;
    std::lock_guard lock(client_lock_);
    if (!client_) return false;
    client_->with_live([&](jack_client_t*) {
      linked = jack_port_connected_to(in_port_.load(std::memory_order_acquire),
                                      keyboard_port.c_str()) == 1;
    });
    return linked;
  }

  void disconnect(const std::string& keyboard_port) noexcept {
    std::lock_guard lock(client_lock_);
    if (!client_) return;
    client_->with_live([&](jack_client_t* client) {
      // The keyboard port may be gone already, and its connection with it.
      (void)jack_disconnect(client, keyboard_port.c_str(),
                            jack_port_name(in_port_.load(std::memory_order_acquire)));
    });
  }

  // The delivery the process callback translates through, until uninstalled;
  // it must stay put meanwhile.
  void install(const KeyboardDelivery* delivery) noexcept {
    {
      std::lock_guard lock(delivery_lock_);
      delivery_ = delivery;
    }
    std::lock_guard lock(look_lock_);
    look_now_ = delivery;
  }
  // Once this returns neither the process callback nor the connect callback
  // uses delivery.
  void uninstall(const KeyboardDelivery* delivery) noexcept {
    {
      std::lock_guard lock(delivery_lock_);
      if (delivery_ == delivery) delivery_ = nullptr;
    }
    std::lock_guard lock(look_lock_);
    if (look_now_ == delivery) look_now_ = nullptr;
  }

  // Waits, at most `limit`, until what was sent through the handle so far
  // has gone into a cycle's output: the ring is emptied at the start of each
  // cycle, so two cycles that end after this call have taken it.
  void drain(std::chrono::milliseconds limit) noexcept {
    const std::uint64_t first = cycles_.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (cycles_.load(std::memory_order_acquire) < first + 2 &&
           !lost_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  // Where the keys of one process cycle go: after whatever waits in the ring
  // (the engine's own messages, sent under the lock the key path holds while
  // it calls this), at the frame the keyboard played them.
  class CycleOutput final : public DawSink {
   public:
    CycleOutput(OpenJackClient& session, void* out) : session_(session), out_(out) {}
    void at(jack_nframes_t time) { time_ = time; }
    void send(std::span<const std::uint8_t> message) noexcept override {
      // Before the set-up has gone out the key is heard by the window only.
      if (!session_.ready_.load(std::memory_order_acquire)) return;
      session_.drain_ring(out_, time_);
      // Input events come in time order, after the ring's: the writes stay in
      // the order JACK requires. No room: the rest is lost.
      (void)jack_midi_event_write(out_, time_, message.data(), message.size());
    }

   private:
    OpenJackClient& session_;
    void* out_;
    jack_nframes_t time_ = 0;
  };

  // JACK's process thread. What was sent through the port handle goes out
  // first, at the cycle's first frame; then each message that arrived at the
  // keyboard port is played and its DAW bytes written at its own frame, so
  // the DAW gets the key in the cycle the keyboard played it.
  static int process(jack_nframes_t frames, void* arg) noexcept {
    auto& self = *static_cast<OpenJackClient*>(arg);
    jack_port_t* out_port = self.out_port_.load(std::memory_order_acquire);
    jack_port_t* in_port = self.in_port_.load(std::memory_order_acquire);
    if (!out_port || !in_port) return 0;
    void* out = jack_port_get_buffer(out_port, frames);
    jack_midi_clear_buffer(out);
    self.drain_ring(out, 0);
    self.play_keys(jack_port_get_buffer(in_port, frames), out);
    self.cycles_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
  }

  // On libjack's notification thread: a port was connected to our output
  // (a reader, new or back, for the port worker), or something was
  // disconnected from our in port (its keyboard port went, or was replugged:
  // the keyboard worker looks at its connection now).
  static void connected(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) noexcept {
    auto& self = *static_cast<OpenJackClient*>(arg);
    jack_client_t* client = self.raw_client_.load(std::memory_order_acquire);
    if (!client) return;
    if (connect != 0 &&
        self.involves(client, self.out_port_.load(std::memory_order_acquire), a, b)) {
      self.reader_connected_.store(true, std::memory_order_release);
    } else if (connect == 0 &&
               self.involves(client, self.in_port_.load(std::memory_order_acquire), a, b)) {
      std::lock_guard lock(self.look_lock_);
      if (self.look_now_ && self.look_now_->look_now) {
        try {
          self.look_now_->look_now();
        } catch (...) {
          // A libjack callback: nothing may escape it. The worker's next scan
          // looks all the same.
        }
      }
    }
  }

  // Whether ours is one of the two ports. Told by name: libjack's port
  // pointers for one port need not be equal.
  static bool involves(jack_client_t* client, jack_port_t* ours, jack_port_id_t a,
                       jack_port_id_t b) noexcept {
    if (!ours) return false;
    const char* our_name = jack_port_name(ours);
    for (const jack_port_id_t id : {a, b}) {
      jack_port_t* port = jack_port_by_id(client, id);
      if (port && std::strcmp(jack_port_name(port), our_name) == 0) return true;
    }
    return false;
  }

  // Every whole message waiting goes into this cycle's buffer at frame
  // `time`, as long as it has room; the rest waits for the next cycle.
  void drain_ring(void* out, jack_nframes_t time) noexcept {
    bool wrote = false;
    for (std::int64_t length; (length = ring_.front_length()) >= 0;) {
      const auto size = static_cast<std::size_t>(length);
      if (jack_midi_max_event_size(out) < size) {
        // Too big even for an empty buffer: it can never go out.
        if (!wrote && time == 0) ring_.pop(nullptr);
        break;
      }
      ring_.pop(jack_midi_event_reserve(out, time, size));
      wrote = true;
    }
  }

  void play_keys(void* in, void* out) noexcept {
    // The keyboard worker holds this lock only to swap the pointer; should it
    // hold it now, the keyboard is being connected or let go, and this
    // cycle's messages are not played.
    std::unique_lock lock(delivery_lock_, std::try_to_lock);
    if (!lock.owns_lock() || delivery_ == nullptr) return;
    CycleOutput cycle(*this, out);
    const std::uint32_t count = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) != 0 || event.size == 0) continue;
      cycle.at(event.time);
      try {
        delivery_->play(std::span<const std::uint8_t>(event.buffer, event.size), cycle);
      } catch (...) {
        // JACK's process callback: nothing may escape it. The delivery has
        // nothing to play with: nothing to play.
      }
    }
  }

  // On libjack's thread, as a signal handler would: a flag and a wake-up.
  void server_gone() {
    lost_.store(true, std::memory_order_release);
    wake_.release();
  }

  // Reports the loss from a thread of our own, not from inside libjack, then
  // lets libjack free the dead client.
  void watch() {
    wake_.acquire();
    if (!lost_.load() || closing_.load()) return;
    // libjack's shutdown callback marks the client gone right after telling us.
    while (!client_->gone()) {
      if (closing_.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dead_.store(true, std::memory_order_release);
    if (on_lost_ && !closing_.load()) {
      const PortLostCallback on_lost = on_lost_;  // the call may end this object
      try {
        on_lost(JACK_OUTPUT_LOST);
      } catch (...) {
        // The watcher thread's body: nothing may escape it.
      }
    }
    JackHandle::release_dead();  // uses nothing of this object's
  }

  PortLostCallback on_lost_;
  MessageRing ring_{RING_BYTES};
  std::atomic<jack_port_t*> out_port_{nullptr};
  std::atomic<jack_port_t*> in_port_{nullptr};
  std::atomic<jack_client_t*> raw_client_{nullptr};  // for the connect callback
  std::atomic<bool> ready_{false};
  std::atomic<bool> reader_connected_{false};  // since the port worker's last look
  bool looked_ = false;                        // the port worker's only
  std::atomic<bool> lost_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> dead_{false};
  std::counting_semaphore<2> wake_{0};  // once for the loss, once for closing
  std::mutex delivery_lock_;            // the process thread only tries it
  const KeyboardDelivery* delivery_ = nullptr;
  // The open keyboard's delivery as the connect callback sees it: its own
  // lock, never held over a call into libjack.
  std::mutex look_lock_;
  const KeyboardDelivery* look_now_ = nullptr;
  std::atomic<std::uint64_t> cycles_{0};  // process cycles ended
  std::thread watcher_;
  // Set in open and reset in close, after the watcher has ended; the
  // keyboard side uses it under client_lock_.
  std::mutex client_lock_;
  std::unique_ptr<JackHandle> client_;  // declared last: closed first
};

namespace {

// The port as the virtual port worker holds it; destroying it closes the
// client, keyboard connection included.
class JackPortHandle final : public VirtualPortHandle {
 public:
  explicit JackPortHandle(std::shared_ptr<OpenJackClient> client) : client_(std::move(client)) {}
  ~JackPortHandle() override { client_->close(); }

  void send(std::span<const std::uint8_t> message) noexcept override { client_->send(message); }
  void ready() noexcept override { client_->ready(); }
  bool take_new_reader() noexcept override { return client_->take_new_reader(); }
  void drain(std::chrono::milliseconds limit) noexcept override { client_->drain(limit); }

 private:
  std::shared_ptr<OpenJackClient> client_;
};

// The open keyboard: its keyboard port connected to the client's in port and
// its delivery installed. Opened and closed by the keyboard worker's thread.
class JackKeyboardConnection final : public KeyboardConnection {
 public:
  JackKeyboardConnection(std::shared_ptr<OpenJackClient> client, std::string keyboard_port,
                         KeyboardDelivery deliver)
      : client_(std::move(client)),
        keyboard_port_(std::move(keyboard_port)),
        deliver_(std::move(deliver)) {}
  ~JackKeyboardConnection() override { close(); }

  bool open() {
    // Installed first, so that nothing the keyboard plays once connected is missed.
    client_->install(&deliver_);
    if (client_->connect(keyboard_port_)) return true;
    close();
    return false;
  }

  // The server went, or the keyboard port is no longer connected to our in
  // port: unplugged, or replugged so quickly that a scan still lists its
  // name, or disconnected by another program.
  bool lost() const noexcept override {
    if (!client_) return false;
    if (client_->dead()) return true;
    return !client_->linked(keyboard_port_);
  }

  void close() noexcept override {
    if (!client_) return;
    client_->uninstall(&deliver_);
    client_->disconnect(keyboard_port_);
    client_.reset();
  }

 private:
  std::shared_ptr<OpenJackClient> client_;  // null once closed
  const std::string keyboard_port_;
  const KeyboardDelivery deliver_;
};

}  // namespace

std::shared_ptr<OpenJackClient> JackClient::current() {
  std::lock_guard lock(lock_);
  return open_.lock();
}

PortAttempt JackClient::open_port(const std::string& name, PortLostCallback on_lost) {
  auto client = std::make_shared<OpenJackClient>(std::move(on_lost));
  if (auto opened = client->open(name); !opened.ok()) return opened.failure();
  {
    std::lock_guard lock(lock_);
    open_ = client;
  }
  return std::unique_ptr<VirtualPortHandle>(std::make_unique<JackPortHandle>(std::move(client)));
}

std::vector<PortEntry> JackClient::list_keyboard_ports() {
  const auto client = current();
  if (!client) return {};
  return client->keyboard_ports();
}

KeyboardOpening JackClient::connect_keyboard(const PortEntry& entry, KeyboardDelivery deliver) {
  auto client = current();
  if (!client) return Failure{"Korvanda's JACK client is not open"};
  auto connection =
      std::make_unique<JackKeyboardConnection>(std::move(client), entry.id, std::move(deliver));
  if (!connection->open()) return Failure{"JACK did not connect '" + entry.id + "'"};
  return std::unique_ptr<KeyboardConnection>(std::move(connection));
}

}  // namespace kvd
