#include "midi/rtmidi/jack_output_port.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>

#include "midi/rtmidi/jack_client.hpp"
#include "midi/rtmidi/midi_system.hpp"

namespace kvd::linux_midi {
namespace {

// Room for about two thousand short messages between two process cycles.
constexpr std::size_t RING_BYTES = 16384;

class JackOutputHandle final : public PortHandle {
 public:
  explicit JackOutputHandle(PortLostCallback on_lost) : on_lost_(std::move(on_lost)) {}

  // Opens client and port; the failure text, empty on success.
  std::string open(const std::string& name) {
    ring_ = jack_ringbuffer_create(RING_BYTES);
    if (!ring_) return "out of memory for the JACK port";
    client_ = JackClient::open(name.c_str(), [this] { server_gone(); });
    if (!client_) return std::string(NO_MIDI_SYSTEM);
    port_ = jack_port_register(client_->get(), name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                               JackPortIsOutput, 0);
    if (!port_) return "JACK refused the port '" + name + "'";
    jack_set_process_callback(client_->get(), &JackOutputHandle::process, this);
    watcher_ = std::thread([this] { watch(); });
    if (jack_activate(client_->get()) != 0)
      return "JACK refused to activate the port '" + name + "'";
    return {};
  }

  ~JackOutputHandle() override {
    closing_.store(true);
    client_.reset();  // no callback of ours runs after this
    if (watcher_.joinable()) {
      wake_.release();
      // The watcher may be the thread that dropped the last reference.
      if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();
      } else {
        watcher_.join();
      }
    }
    if (ring_) jack_ringbuffer_free(ring_);
  }

  void send_data(const std::uint8_t* bytes, std::uint32_t length) noexcept override {
    if (lost_.load(std::memory_order_acquire) || length == 0) return;
    if (jack_ringbuffer_write_space(ring_) < sizeof length + length) return;
    jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(bytes), length);
  }

 private:
  // JACK's process thread: every whole message waiting goes into this cycle's
  // port buffer, as long as it has room; the rest waits for the next cycle.
  static int process(jack_nframes_t frames, void* arg) {
    auto& self = *static_cast<JackOutputHandle*>(arg);
    void* buffer = jack_port_get_buffer(self.port_, frames);
    jack_midi_clear_buffer(buffer);
    bool wrote = false;
    for (;;) {
      std::uint32_t length = 0;
      const std::size_t ready = jack_ringbuffer_read_space(self.ring_);
      if (ready < sizeof length) break;
      jack_ringbuffer_peek(self.ring_, reinterpret_cast<char*>(&length), sizeof length);
      if (ready < sizeof length + length) break;
      if (jack_midi_max_event_size(buffer) < length) {
        // Too big even for an empty buffer: it can never go out.
        if (!wrote) jack_ringbuffer_read_advance(self.ring_, sizeof length + length);
        break;
      }
      jack_ringbuffer_read_advance(self.ring_, sizeof length);
      jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, length);
      if (slot) {
        jack_ringbuffer_read(self.ring_, reinterpret_cast<char*>(slot), length);
      } else {
        jack_ringbuffer_read_advance(self.ring_, length);
      }
      wrote = true;
    }
    return 0;
  }

  // On libjack's thread, as a signal handler would: a flag and a wake-up.
  void server_gone() {
    lost_.store(true, std::memory_order_release);
    wake_.release();
  }

  // Reports the loss from a thread of our own, not from inside libjack.
  void watch() {
    wake_.acquire();
    if (lost_.load() && !closing_.load() && on_lost_) {
      try {
        on_lost_(JACK_OUTPUT_LOST);
      } catch (...) {
      }
    }
  }

  PortLostCallback on_lost_;
  jack_ringbuffer_t* ring_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::atomic<bool> lost_{false};
  std::atomic<bool> closing_{false};
  std::counting_semaphore<2> wake_{0};  // once for the loss, once for closing
  std::thread watcher_;
  std::unique_ptr<JackClient> client_;  // declared last: closed first
};

}  // namespace

PortAttempt open_jack_output(const std::string& name, PortLostCallback on_lost) {
  auto handle = std::make_unique<JackOutputHandle>(std::move(on_lost));
  PortAttempt attempt;
  attempt.failure = handle->open(name);
  if (attempt.failure.empty()) attempt.handle = std::move(handle);
  return attempt;
}

}  // namespace kvd::linux_midi
