#include "midi/rtmidi/jack_output_port.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>

#include "midi/message_ring.hpp"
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
    client_ = JackClient::open(name.c_str(), [this] { server_gone(); });
    if (!client_) return std::string(NO_MIDI_SYSTEM);
    jack_port_t* port = jack_port_register(client_->get(), name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           JackPortIsOutput, 0);
    if (!port) return "JACK refused the port '" + name + "'";
    // Published before activation: the process thread reads it, and the ring, from then on.
    port_.store(port, std::memory_order_release);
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
  }

  void send_data(const std::uint8_t* bytes, std::uint32_t length) noexcept override {
    if (lost_.load(std::memory_order_acquire) || length == 0) return;
    (void)ring_.push(bytes, length);  // no room: the server is stalled and the message lost
  }

 private:
  // JACK's process thread: every whole message waiting goes into this cycle's
  // port buffer, as long as it has room; the rest waits for the next cycle.
  static int process(jack_nframes_t frames, void* arg) {
    auto& self = *static_cast<JackOutputHandle*>(arg);
    jack_port_t* port = self.port_.load(std::memory_order_acquire);
    if (!port) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    jack_midi_clear_buffer(buffer);
    bool wrote = false;
    for (std::int64_t length; (length = self.ring_.front_length()) >= 0;) {
      const auto size = static_cast<std::size_t>(length);
      if (jack_midi_max_event_size(buffer) < size) {
        // Too big even for an empty buffer: it can never go out.
        if (!wrote) self.ring_.pop(nullptr);
        break;
      }
      self.ring_.pop(jack_midi_event_reserve(buffer, 0, size));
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
  MessageRing ring_{RING_BYTES};
  std::atomic<jack_port_t*> port_{nullptr};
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
