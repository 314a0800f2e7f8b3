#include "midi/linux/jack_handle.hpp"

#include "midi/linux/midi_system.hpp"

namespace kvd {

std::mutex& JackHandle::session_lock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<JackHandle> JackHandle::open(const char* name, std::function<void()> on_gone,
                                             bool exact_name) {
  silence_jack();
  std::lock_guard lock(session_lock());
  const auto options =
      static_cast<jack_options_t>(JackNoStartServer | (exact_name ? JackUseExactName : 0));
  jack_client_t* client = jack_client_open(name, options, nullptr);
  if (!client) return nullptr;
  std::unique_ptr<JackHandle> out(new JackHandle(client, std::move(on_gone)));
  jack_on_shutdown(client, &JackHandle::shutdown, out.get());
  return out;
}

void JackHandle::release_dead() {
  // Finds no server, or one started since, whose client is closed at once.
  (void)open("Korvanda probe");
}

JackHandle::JackHandle(jack_client_t* client, std::function<void()> on_gone)
    : client_(client), on_gone_(std::move(on_gone)) {}

JackHandle::~JackHandle() {
  std::lock_guard lock(session_lock());
  if (!gone()) jack_client_close(client_);
}

void JackHandle::shutdown(void* arg) {
  auto& self = *static_cast<JackHandle*>(arg);
  if (self.told_.exchange(true)) return;
  if (self.on_gone_) self.on_gone_();
  // Only now may the owner drop the client without closing it: the callback
  // above no longer touches anything the owner frees.
  self.gone_.store(true, std::memory_order_release);
}

}  // namespace kvd
